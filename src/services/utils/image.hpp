#pragma once
// Two image conversions: any supported encoded image to 8-bit RGB, and RGB to JPEG. Plain
// blocking calls without state, callable from any thread; they throw std::runtime_error with
// a readable text on any failure. Nothing in the services calls these.
#include <cstdint>
#include <string>
#include <vector>

namespace services::utils {

// An 8-bit RGB image: rgb holds width * height pixels, row after row from the top, three
// bytes (red, green, blue) each.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

// Decoding refuses images of more pixels than this (a 3 byte/pixel buffer of 192 MiB), so a
// hostile header cannot make the decoder allocate without bound.
inline constexpr std::uint64_t MAX_IMAGE_PIXELS = std::uint64_t{1} << 26;
inline constexpr int JPEG_QUALITY = 70;

// Decodes a JPEG or PNG image (and GIF, first frame, and WebP where the build has those
// libraries: see image_formats()) and converts it to 8-bit RGB. Grey, palette and CMYK
// images are converted; an alpha channel is dropped. Throws std::runtime_error for an
// unknown format, corrupt or truncated data, or an image beyond MAX_IMAGE_PIXELS.
Image get_image_from_bytes(const std::vector<std::uint8_t>& binary_image);

// Encodes `image` as a baseline JPEG at quality JPEG_QUALITY (4:2:0 chroma subsampling).
// Throws std::runtime_error when the pixel buffer does not match the dimensions or the
// dimensions are zero or beyond JPEG's 65,500.
std::vector<std::uint8_t> get_bytes_from_image(const Image& image);

// The formats get_image_from_bytes recognises in this build, e.g. {"JPEG", "PNG"}.
std::vector<std::string> image_formats();

}  // namespace services::utils
