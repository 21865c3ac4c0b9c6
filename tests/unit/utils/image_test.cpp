// Image conversions: round trips through the encoders, and refusal of bad input.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if EDGE_HAVE_GIF
#include <gif_lib.h>
#endif
#if EDGE_HAVE_WEBP
#include <webp/encode.h>
#endif

#include "services/utils/image.hpp"

using services::utils::get_bytes_from_image;
using services::utils::get_image_from_bytes;
using services::utils::Image;

namespace {

// Four flat quadrants (red, green, blue, white): colours that survive JPEG well enough to
// compare, with sharp edges only between them.
Image quadrants(std::uint32_t w, std::uint32_t h) {
  // Widening to size_t before multiplying keeps the byte count from wrapping at 32 bits.
  Image img{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // The index is 2 for the lower half plus 1 for the right half. In a 64x48 image (50, 10)
      // gives 0 + 1, green, and (10, 40) gives 2 + 0, blue.
      const int q = (y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0);
      const std::uint8_t colours[4][3] = {{220, 30, 30}, {30, 200, 40}, {20, 40, 210}, {250, 250, 250}};
      std::memcpy(&img.rgb[(std::size_t{y} * w + x) * 3], colours[q], 3);
    }
  }
  return img;
}

// Rows are packed without padding, three bytes a pixel: (10, 40) in a 64-wide image starts at (40
// * 64 + 10) * 3 = 7710. The caller keeps x and y inside the image, and the pointer lives only as
// long as its rgb buffer.
const std::uint8_t* pixel(const Image& img, std::uint32_t x, std::uint32_t y) {
  return &img.rgb[(std::size_t{y} * img.width + x) * 3];
}

// Lossy JPEG needs some tolerance; with 0 the colour must match exactly, as for GIF.
void expect_colour_near(const Image& img, std::uint32_t x, std::uint32_t y, std::array<int, 3> want,
                        int tolerance) {
  const std::uint8_t* p = pixel(img, x, y);
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(p[c], want[c], tolerance) << "pixel " << x << "," << y << " channel " << c;
}

// The first value of the first quantisation table after the DQT marker.
int first_quant_value(const std::vector<std::uint8_t>& jpeg) {
  // The marker takes two bytes, the segment length two and the precision and table number one,
  // which puts the first value at i + 5.
  for (std::size_t i = 0; i + 5 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDB) return jpeg[i + 5];
  }
  // No table byte can be negative, so a missing table never looks like a value.
  return -1;
}

// Encodes through libpng's simplified API in two passes: the first, with no buffer, only finds the
// size, the second writes. The pixels must fill w * h times the channels of the format, as libpng
// gets only a pointer.
std::vector<std::uint8_t> png_bytes(std::uint32_t w, std::uint32_t h, std::uint32_t format,
                                    const std::vector<std::uint8_t>& pixels) {
  png_image png;
  // libpng expects the structure zeroed, with the version set, before its first use.
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = w;
  png.height = h;
  png.format = format;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&png, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&png, out.data(), &size, 0, pixels.data(), 0, nullptr))
      << png.message;
  out.resize(size);
  return out;
}

// Only a runtime_error counts as a refusal; any other exception escapes and fails the test.
std::string failure_of(const std::vector<std::uint8_t>& bytes) {
  try {
    get_image_from_bytes(bytes);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no failure";
}

TEST(Image, JpegRoundTripKeepsSizeAndColours) {
  const Image original = quadrants(64, 48);
  const std::vector<std::uint8_t> jpeg = get_bytes_from_image(original);
  ASSERT_GE(jpeg.size(), 4u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  // Quality 70 scales the standard luminance table by 60%: its first entry 16 becomes 10.
  EXPECT_EQ(first_quant_value(jpeg), 10);

  const Image decoded = get_image_from_bytes(jpeg);
  EXPECT_EQ(decoded.width, 64u);
  EXPECT_EQ(decoded.height, 48u);
  ASSERT_EQ(decoded.rgb.size(), 64u * 48 * 3);
  // The four points lie well inside their quadrants. The colour edge at y = 24 falls in the
  // 16-pixel block row from 16 to 31, and rows 10 and 40 are outside it, so blurring there does
  // not reach them.
  expect_colour_near(decoded, 10, 10, {220, 30, 30}, 12);
  expect_colour_near(decoded, 50, 10, {30, 200, 40}, 12);
  expect_colour_near(decoded, 10, 40, {20, 40, 210}, 12);
  expect_colour_near(decoded, 50, 40, {250, 250, 250}, 12);
}

TEST(Image, PngGreyAndAlphaBecomeRgb) {
  // Grey: one channel copied into three.
  const Image grey = get_image_from_bytes(png_bytes(3, 2, PNG_FORMAT_GRAY, {0, 128, 255, 7, 8, 9}));
  ASSERT_EQ(grey.width, 3u);
  ASSERT_EQ(grey.height, 2u);
  EXPECT_EQ(grey.rgb,
            (std::vector<std::uint8_t>{0, 0, 0, 128, 128, 128, 255, 255, 255, 7, 7, 7, 8, 8, 8, 9, 9, 9}));
  // Alpha is dropped; a fully transparent pixel keeps its colour.
  const Image rgba =
      get_image_from_bytes(png_bytes(2, 1, PNG_FORMAT_RGBA, {10, 20, 30, 255, 200, 100, 50, 0}));
  EXPECT_EQ(rgba.rgb, (std::vector<std::uint8_t>{10, 20, 30, 200, 100, 50}));
}

#if EDGE_HAVE_GIF
// Output callback for giflib, which takes any return value other than n as a write error.
int write_to_vector(GifFileType* gif, const GifByteType* data, int n) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + n);
  return n;
}

TEST(Image, GifFirstFrameOnItsScreen) {
  // A 4x3 screen with a blue background and one 2x2 frame at (1,1).
  std::vector<std::uint8_t> bytes;
  int error = 0;
  // The vector's address becomes UserData, so it must outlive the encoder up to EGifCloseFile.
  GifFileType* gif = EGifOpen(&bytes, write_to_vector, &error);
  ASSERT_NE(gif, nullptr);
  // giflib accepts only colour maps whose size is a power of two.
  const GifColorType colours[4] = {{0, 0, 255}, {255, 0, 0}, {0, 255, 0}, {255, 255, 255}};
  ColorMapObject* map = GifMakeMapObject(4, colours);
  ASSERT_EQ(EGifPutScreenDesc(gif, 4, 3, 2, 0, map), GIF_OK);
  // No local colour map, so the frame's indices refer to the screen's map.
  ASSERT_EQ(EGifPutImageDesc(gif, 1, 1, 2, 2, false, nullptr), GIF_OK);
  GifPixelType row1[] = {1, 2}, row2[] = {3, 1};
  ASSERT_EQ(EGifPutLine(gif, row1, 2), GIF_OK);
  ASSERT_EQ(EGifPutLine(gif, row2, 2), GIF_OK);
  // Closing writes the trailer, so the bytes are complete only after this call.
  ASSERT_EQ(EGifCloseFile(gif, &error), GIF_OK);
  GifFreeMapObject(map);

  const Image img = get_image_from_bytes(bytes);
  ASSERT_EQ(img.width, 4u);
  ASSERT_EQ(img.height, 3u);
  // (0, 0) and (3, 2) lie outside the frame and show the background, index 0. Inside, screen (1,
  // 2) is frame (0, 1), index 3, white.
  expect_colour_near(img, 0, 0, {0, 0, 255}, 0);
  expect_colour_near(img, 1, 1, {255, 0, 0}, 0);
  expect_colour_near(img, 2, 1, {0, 255, 0}, 0);
  expect_colour_near(img, 1, 2, {255, 255, 255}, 0);
  expect_colour_near(img, 3, 2, {0, 0, 255}, 0);
}
#endif

#if EDGE_HAVE_WEBP
TEST(Image, WebpLosslessRoundTrip) {
  const Image original = quadrants(16, 8);
  std::uint8_t* out = nullptr;
  const std::size_t size = WebPEncodeLosslessRGB(original.rgb.data(), 16, 8, 16 * 3, &out);
  ASSERT_GT(size, 0u);
  // Copied first, because the encoder's buffer is gone after WebPFree.
  const std::vector<std::uint8_t> bytes(out, out + size);
  WebPFree(out);
  const Image decoded = get_image_from_bytes(bytes);
  EXPECT_EQ(decoded.width, 16u);
  EXPECT_EQ(decoded.height, 8u);
  EXPECT_EQ(decoded.rgb, original.rgb);
}
#endif

TEST(Image, BadInputFailsWithAClearText) {
  const std::vector<std::uint8_t> jpeg = get_bytes_from_image(quadrants(64, 64));

  EXPECT_NE(failure_of({}).find("not a recognised format"), std::string::npos);
  EXPECT_NE(failure_of({'h', 'e', 'l', 'l', 'o'}).find("not a recognised format"), std::string::npos);

  // Cut off halfway: a failure, not an image padded with grey.
  const std::vector<std::uint8_t> truncated(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2));
  EXPECT_EQ(failure_of(truncated).rfind("cannot decode JPEG image: ", 0), 0u) << failure_of(truncated);

  // A frame header claiming 60000x60000 pixels is refused before anything is allocated.
  std::vector<std::uint8_t> huge = jpeg;
  // In a baseline frame header the height is at i + 5 and the width at i + 7, both high byte
  // first: 60000 is 0xEA60, so 0xEA then 0x60. Were no header found, the image would decode and
  // the check below would fail.
  for (std::size_t i = 0; i + 8 < huge.size(); ++i) {
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      huge[i + 5] = huge[i + 7] = 60000 >> 8;
      huge[i + 6] = huge[i + 8] = 60000 & 0xFF;
      break;
    }
  }
  EXPECT_NE(failure_of(huge).find("larger than the limit"), std::string::npos) << failure_of(huge);

  std::vector<std::uint8_t> png = png_bytes(2, 2, PNG_FORMAT_GRAY, {1, 2, 3, 4});
  // The closing IEND chunk takes 12 bytes; the other 8 damage the chunk before it.
  png.resize(png.size() - 20);  // no image end
  EXPECT_EQ(failure_of(png).rfind("cannot decode PNG image: ", 0), 0u) << failure_of(png);
}

TEST(Image, EncodingChecksTheImage) {
  Image img = quadrants(4, 4);
  // Leaves 47 bytes where 4 * 4 * 3 = 48 are needed.
  img.rgb.pop_back();
  EXPECT_THROW(get_bytes_from_image(img), std::runtime_error);
  // An empty buffer is the right size for zero width, so comparing sizes alone would not catch
  // this.
  EXPECT_THROW(get_bytes_from_image(Image{0, 4, {}}), std::runtime_error);
  // The buffer matches the dimensions here; the width itself is too large, as JPEG stores it in 16
  // bits.
  EXPECT_THROW(get_bytes_from_image(Image{70000, 1, std::vector<std::uint8_t>(70000 * 3)}),
               std::runtime_error);
}

}  // namespace
