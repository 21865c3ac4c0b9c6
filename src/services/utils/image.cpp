// Image conversions on the system's image libraries: libjpeg(-turbo) and libpng, and where
// the build found them giflib and libwebp.
//
// libjpeg reports errors through a callback that must not return; the only safe way back
// into C++ is longjmp to a setjmp in our own frame. The functions that call setjmp keep all
// state the library touches in a struct owned by their caller, so nothing local to them
// changes between setjmp and longjmp, and no C++ object with a destructor is jumped over.
// clang-format off
#include <cstddef>  // jpeglib.h needs size_t and FILE declared before it
#include <cstdio>
#include <jerror.h>
#include <jpeglib.h>
// clang-format on
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#if EDGE_HAVE_GIF
#include <gif_lib.h>
#endif
#if EDGE_HAVE_WEBP
#include <webp/decode.h>
#endif

#include "services/utils/image.hpp"

namespace services::utils {
namespace {

// Progressive JPEGs may hold any number of scans; a hostile file with thousands of tiny
// scans makes decoding take minutes. Real encoders write at most a few dozen.
constexpr int MAX_JPEG_SCANS = 500;
constexpr std::uint32_t MAX_JPEG_DIMENSION = 65500;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

void check_pixels(std::uint64_t width, std::uint64_t height, const char* format) {
  if (width == 0 || height == 0) fail(std::string(format) + " image has no pixels");
  if (width * height > MAX_IMAGE_PIXELS) {
    fail(std::string(format) + " image of " + std::to_string(width) + "x" + std::to_string(height) +
         " pixels is larger than the limit of " + std::to_string(MAX_IMAGE_PIXELS) + " pixels");
  }
}

// ------------------------------------------------------------------------------- JPEG

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_jpeg_error(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

// Warnings stay off the console. A file that ends early would be padded with grey by
// libjpeg; that is a truncated image, and so a failure.
void on_jpeg_message(j_common_ptr cinfo, int level) {
  if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) on_jpeg_error(cinfo);
}

void on_jpeg_progress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > MAX_JPEG_SCANS) {
    auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
    std::snprintf(errors->message, sizeof errors->message, "more than %d progressive scans", MAX_JPEG_SCANS);
    std::longjmp(errors->jump, 1);
  }
}

struct JpegDecoder {
  jpeg_decompress_struct cinfo;
  JpegErrors errors;
  jpeg_progress_mgr progress;
  bool created = false;
};

// Returns an empty text on success, the failure's text otherwise.
std::string decode_jpeg(JpegDecoder& d, const std::vector<std::uint8_t>& bytes, Image& out) {
  d.cinfo.err = jpeg_std_error(&d.errors.manager);
  d.errors.manager.error_exit = on_jpeg_error;
  d.errors.manager.emit_message = on_jpeg_message;
  d.progress.progress_monitor = on_jpeg_progress;
  if (setjmp(d.errors.jump)) {
    if (d.created) jpeg_destroy_decompress(&d.cinfo);
    return d.errors.message;
  }
  jpeg_create_decompress(&d.cinfo);
  d.created = true;
  d.cinfo.progress = &d.progress;
  jpeg_mem_src(&d.cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&d.cinfo, TRUE);
  const std::uint64_t pixels = std::uint64_t{d.cinfo.image_width} * d.cinfo.image_height;
  if (pixels > MAX_IMAGE_PIXELS) {
    jpeg_destroy_decompress(&d.cinfo);
    return "image of " + std::to_string(d.cinfo.image_width) + "x" + std::to_string(d.cinfo.image_height) +
           " pixels is larger than the limit of " + std::to_string(MAX_IMAGE_PIXELS) + " pixels";
  }
  const bool cmyk = d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK;
  d.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&d.cinfo);

  const std::uint32_t width = d.cinfo.output_width;
  const std::uint32_t height = d.cinfo.output_height;
  try {
    out.width = width;
    out.height = height;
    out.rgb.assign(std::size_t{width} * height * 3, 0);
  } catch (...) {
    jpeg_destroy_decompress(&d.cinfo);
    throw;
  }
  JSAMPARRAY cmyk_row =
      cmyk ? (*d.cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&d.cinfo), JPOOL_IMAGE, width * 4, 1)
           : nullptr;
  // Adobe's encoders store CMYK inverted (0 = full ink), the common case for CMYK JPEGs.
  const bool inverted = d.cinfo.saw_Adobe_marker;
  while (d.cinfo.output_scanline < height) {
    std::uint8_t* dst = out.rgb.data() + std::size_t{d.cinfo.output_scanline} * width * 3;
    if (!cmyk) {
      JSAMPROW row = dst;
      jpeg_read_scanlines(&d.cinfo, &row, 1);
      continue;
    }
    jpeg_read_scanlines(&d.cinfo, cmyk_row, 1);
    const JSAMPLE* src = cmyk_row[0];
    for (std::uint32_t x = 0; x < width; ++x, src += 4, dst += 3) {
      const unsigned k = inverted ? src[3] : 255u - src[3];
      for (int c = 0; c < 3; ++c) {
        const unsigned ink = inverted ? src[c] : 255u - src[c];
        dst[c] = static_cast<std::uint8_t>((ink * k + 127) / 255);
      }
    }
  }
  jpeg_finish_decompress(&d.cinfo);
  jpeg_destroy_decompress(&d.cinfo);
  return {};
}

Image decode_jpeg(const std::vector<std::uint8_t>& bytes) {
  auto decoder = std::make_unique<JpegDecoder>();
  Image image;
  const std::string error = decode_jpeg(*decoder, bytes, image);
  if (!error.empty()) fail("cannot decode JPEG image: " + error);
  return image;
}

struct JpegEncoder {
  jpeg_compress_struct cinfo;
  JpegErrors errors;
  unsigned char* buffer = nullptr;  // malloc'ed by libjpeg's memory destination
  unsigned long size = 0;
  bool created = false;
};

std::string encode_jpeg(JpegEncoder& e, const Image& image) {
  e.cinfo.err = jpeg_std_error(&e.errors.manager);
  e.errors.manager.error_exit = on_jpeg_error;
  e.errors.manager.emit_message = on_jpeg_message;
  if (setjmp(e.errors.jump)) {
    if (e.created) jpeg_destroy_compress(&e.cinfo);
    return e.errors.message;
  }
  jpeg_create_compress(&e.cinfo);
  e.created = true;
  jpeg_mem_dest(&e.cinfo, &e.buffer, &e.size);
  e.cinfo.image_width = image.width;
  e.cinfo.image_height = image.height;
  e.cinfo.input_components = 3;
  e.cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&e.cinfo);
  jpeg_set_quality(&e.cinfo, JPEG_QUALITY, TRUE);
  jpeg_start_compress(&e.cinfo, TRUE);
  while (e.cinfo.next_scanline < image.height) {
    // libjpeg takes rows as non-const pointers but only reads them.
    JSAMPROW row =
        const_cast<std::uint8_t*>(image.rgb.data()) + std::size_t{e.cinfo.next_scanline} * image.width * 3;
    jpeg_write_scanlines(&e.cinfo, &row, 1);
  }
  jpeg_finish_compress(&e.cinfo);
  jpeg_destroy_compress(&e.cinfo);
  return {};
}

// -------------------------------------------------------------------------------- PNG

Image decode_png(const std::vector<std::uint8_t>& bytes) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  struct Release {
    png_image& p;
    ~Release() { png_image_free(&p); }
  } release{png};
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) {
    fail(std::string("cannot decode PNG image: ") + png.message);
  }
  check_pixels(png.width, png.height, "PNG");
  // Read with alpha, then drop it: the colour channels of 8-bit sRGB output are not
  // multiplied by alpha, so a transparent pixel keeps its own colour.
  png.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, rgba.data(), 0, nullptr)) {
    fail(std::string("cannot decode PNG image: ") + png.message);
  }
  Image image{png.width, png.height, {}};
  const std::size_t pixels = std::size_t{png.width} * png.height;
  image.rgb.resize(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) std::memcpy(&image.rgb[i * 3], &rgba[i * 4], 3);
  return image;
}

// -------------------------------------------------------------------------------- GIF

#if EDGE_HAVE_GIF
struct GifSource {
  const std::vector<std::uint8_t>* bytes;
  std::size_t offset = 0;
};

int read_gif_bytes(GifFileType* gif, GifByteType* dst, int wanted) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  const std::size_t n =
      std::min<std::size_t>(static_cast<std::size_t>(wanted), src->bytes->size() - src->offset);
  std::memcpy(dst, src->bytes->data() + src->offset, n);
  src->offset += n;
  return static_cast<int>(n);
}

// The first frame, drawn on the logical screen filled with the background colour.
Image decode_gif(const std::vector<std::uint8_t>& bytes) {
  GifSource source{&bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(&source, read_gif_bytes, &error);
  if (!gif) fail(std::string("cannot decode GIF image: ") + GifErrorString(error));
  struct Close {
    GifFileType* g;
    ~Close() {
      int ignored;
      DGifCloseFile(g, &ignored);
    }
  } close{gif};
  const auto gif_error = [&] {
    return std::string("cannot decode GIF image: ") + GifErrorString(gif->Error);
  };
  check_pixels(static_cast<std::uint32_t>(gif->SWidth), static_cast<std::uint32_t>(gif->SHeight), "GIF");

  Image image{static_cast<std::uint32_t>(gif->SWidth), static_cast<std::uint32_t>(gif->SHeight), {}};
  image.rgb.assign(std::size_t{image.width} * image.height * 3, 0);
  const ColorMapObject* screen_map = gif->SColorMap;
  if (screen_map && gif->SBackGroundColor < screen_map->ColorCount) {
    const GifColorType bg = screen_map->Colors[gif->SBackGroundColor];
    for (std::size_t i = 0; i < image.rgb.size(); i += 3) {
      image.rgb[i] = bg.Red;
      image.rgb[i + 1] = bg.Green;
      image.rgb[i + 2] = bg.Blue;
    }
  }
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType record;
    if (DGifGetRecordType(gif, &record) == GIF_ERROR) fail(gif_error());
    if (record == TERMINATE_RECORD_TYPE) fail("cannot decode GIF image: it holds no frame");
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) fail(gif_error());
      if (code == GRAPHICS_EXT_FUNC_CODE && block) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      while (block) {
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) fail(gif_error());
      }
      continue;
    }
    if (record == IMAGE_DESC_RECORD_TYPE) break;
  }
  if (DGifGetImageDesc(gif) == GIF_ERROR) fail(gif_error());
  const GifImageDesc& frame = gif->Image;
  const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : screen_map;
  if (!map) fail("cannot decode GIF image: the first frame has no colour table");
  check_pixels(static_cast<std::uint32_t>(std::max(frame.Width, 0)),
               static_cast<std::uint32_t>(std::max(frame.Height, 0)), "GIF frame");

  std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
  const auto draw = [&](int y) {
    if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) fail(gif_error());
    const long row = static_cast<long>(frame.Top) + y;
    if (row < 0 || row >= gif->SHeight) return;
    for (int x = 0; x < frame.Width; ++x) {
      const long column = static_cast<long>(frame.Left) + x;
      const int index = line[static_cast<std::size_t>(x)];
      if (column < 0 || column >= gif->SWidth || index == transparent || index >= map->ColorCount) continue;
      std::uint8_t* px =
          &image.rgb[(static_cast<std::size_t>(row) * image.width + static_cast<std::size_t>(column)) * 3];
      px[0] = map->Colors[index].Red;
      px[1] = map->Colors[index].Green;
      px[2] = map->Colors[index].Blue;
    }
  };
  if (frame.Interlace) {
    static constexpr int PASS_START[] = {0, 4, 2, 1};
    static constexpr int PASS_STEP[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = PASS_START[pass]; y < frame.Height; y += PASS_STEP[pass]) draw(y);
    }
  } else {
    for (int y = 0; y < frame.Height; ++y) draw(y);
  }
  return image;
}
#endif

// ------------------------------------------------------------------------------- WebP

#if EDGE_HAVE_WEBP
Image decode_webp(const std::vector<std::uint8_t>& bytes) {
  int width = 0, height = 0;
  if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height)) {
    fail("cannot decode WebP image: not a valid WebP bitstream");
  }
  check_pixels(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), "WebP");
  Image image{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
  image.rgb.resize(std::size_t{image.width} * image.height * 3);
  if (!WebPDecodeRGBInto(bytes.data(), bytes.size(), image.rgb.data(), image.rgb.size(), width * 3)) {
    fail("cannot decode WebP image: corrupt or truncated data");
  }
  return image;
}
#endif

enum class Format { unknown, jpeg, png, gif, webp };

Format sniff(const std::vector<std::uint8_t>& b) {
  const auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return b.size() >= at + magic.size() && std::memcmp(b.data() + at, magic.data(), magic.size()) == 0;
  };
  if (starts("\xFF\xD8\xFF")) return Format::jpeg;
  if (starts("\x89PNG\r\n\x1A\n")) return Format::png;
  if (starts("GIF87a") || starts("GIF89a")) return Format::gif;
  if (starts("RIFF") && starts("WEBP", 8)) return Format::webp;
  return Format::unknown;
}

}  // namespace

Image get_image_from_bytes(const std::vector<std::uint8_t>& binary_image) {
  switch (sniff(binary_image)) {
    case Format::jpeg:
      return decode_jpeg(binary_image);
    case Format::png:
      return decode_png(binary_image);
#if EDGE_HAVE_GIF
    case Format::gif:
      return decode_gif(binary_image);
#endif
#if EDGE_HAVE_WEBP
    case Format::webp:
      return decode_webp(binary_image);
#endif
    default:
      break;
  }
  std::string known;
  for (const auto& f : image_formats()) known += (known.empty() ? "" : ", ") + f;
  fail("cannot decode image: not a recognised format (" + known + ")");
}

std::vector<std::uint8_t> get_bytes_from_image(const Image& image) {
  if (image.width == 0 || image.height == 0) fail("cannot encode JPEG image: it has no pixels");
  if (image.width > MAX_JPEG_DIMENSION || image.height > MAX_JPEG_DIMENSION) {
    fail("cannot encode JPEG image: " + std::to_string(image.width) + "x" + std::to_string(image.height) +
         " is beyond JPEG's largest side of " + std::to_string(MAX_JPEG_DIMENSION));
  }
  if (image.rgb.size() != std::uint64_t{image.width} * image.height * 3) {
    fail("cannot encode JPEG image: " + std::to_string(image.rgb.size()) + " bytes of pixels for " +
         std::to_string(image.width) + "x" + std::to_string(image.height) + " RGB pixels");
  }
  auto encoder = std::make_unique<JpegEncoder>();
  const std::string error = encode_jpeg(*encoder, image);
  struct Free {
    unsigned char* p;
    ~Free() { std::free(p); }
  } release{encoder->buffer};
  if (!error.empty()) fail("cannot encode JPEG image: " + error);
  return std::vector<std::uint8_t>(encoder->buffer, encoder->buffer + encoder->size);
}

std::vector<std::string> image_formats() {
  std::vector<std::string> formats{"JPEG", "PNG"};
#if EDGE_HAVE_GIF
  formats.push_back("GIF");
#endif
#if EDGE_HAVE_WEBP
  formats.push_back("WebP");
#endif
  return formats;
}

}  // namespace services::utils
