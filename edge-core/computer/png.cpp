/*
 * Encodes rows of 8-bit samples to PNG and decodes PNG files, both in memory, through a libpng
 * opened at run time. The public functions own the vectors and word the errors; encode_rows and
 * decode_rows make the libpng calls. A Codec is handed to libpng as both error and I/O pointer,
 * which is how the callbacks reach the buffers. On an error on_error stores the text and jumps
 * back to the setjmp of the running function, which frees the libpng structures and returns.
 * library_ready has to succeed before anything calls libpng().
 */
#include "edge-core/computer/png.hpp"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <limits>
#include <string>

#include "base/sys/library.hpp"
#include "edge-core/computer/texts.hpp"

namespace edge::computer::png {

// With no default label, compilers can warn when a new enumerator has no case. A value outside the
// enumeration ends at the last return.
std::string_view color_type_name(ColorType type) {
  switch (type) {
    case ColorType::grayscale: return "Grayscale";
    case ColorType::rgb: return "RGB";
    case ColorType::indexed: return "Indexed";
    case ColorType::grayscale_alpha: return "GrayscaleAlpha";
    case ColorType::rgba: return "RGBA";
  }
  return "RGBA";
}

namespace {

// Also the bytes per pixel when encoding, since samples are 8 bits wide. An indexed pixel is a
// single byte, its palette index.
int channels(ColorType type) {
  switch (type) {
    case ColorType::grayscale:
    case ColorType::indexed: return 1;
    case ColorType::grayscale_alpha: return 2;
    case ColorType::rgb: return 3;
    case ColorType::rgba: return 4;
  }
  return 4;
}

// Has to agree with channels(): libpng derives from this type how many bytes it reads from each
// row, while encode checks the buffer by the channel count.
int libpng_color_type(ColorType type) {
  switch (type) {
    case ColorType::grayscale: return PNG_COLOR_TYPE_GRAY;
    case ColorType::rgb: return PNG_COLOR_TYPE_RGB;
    case ColorType::indexed: return PNG_COLOR_TYPE_PALETTE;
    case ColorType::grayscale_alpha: return PNG_COLOR_TYPE_GRAY_ALPHA;
    case ColorType::rgba: return PNG_COLOR_TYPE_RGB_ALPHA;
  }
  return PNG_COLOR_TYPE_RGB_ALPHA;
}

// libpng is opened for the first image, not at start-up (see base/sys/library.hpp).
#define VELMOR_PNG_SYMBOLS(F) \
  F(library, png_create_info_struct) \
  F(library, png_create_read_struct) \
  F(library, png_create_write_struct) \
  F(library, png_destroy_read_struct) \
  F(library, png_destroy_write_struct) \
  F(library, png_error) \
  F(library, png_get_IHDR) \
  F(library, png_get_error_ptr) \
  F(library, png_get_io_ptr) \
  F(library, png_get_rowbytes) \
  F(library, png_longjmp) \
  F(library, png_read_end) \
  F(library, png_read_image) \
  F(library, png_read_info) \
  F(library, png_read_update_info) \
  F(library, png_set_IHDR) \
  F(library, png_set_PLTE) \
  F(library, png_set_chunk_malloc_max) \
  F(library, png_set_compression_level) \
  F(library, png_set_filter) \
  F(library, png_set_interlace_handling) \
  F(library, png_set_read_fn) \
  F(library, png_set_user_limits) \
  F(library, png_set_write_fn) \
  F(library, png_write_end) \
  F(library, png_write_info) \
  F(library, png_write_row) \
  F(library, png_set_longjmp_fn)

// The symbol list makes the members here and binds them in open_libpng, so a newly used libpng
// function needs one new entry in that list.
struct Libpng {
  VELMOR_PNG_SYMBOLS(VELMOR_LIBRARY_MEMBER)
};

std::expected<Libpng, std::string> open_libpng() {
  // Static because the table filled from it is used long after this call returns.
  static base::sys::Library library("libpng16.so.16");
  Libpng table;
  VELMOR_PNG_SYMBOLS(VELMOR_LIBRARY_BIND)
  return table;
}

const std::expected<Libpng, std::string>& png_library() {
  // Initialised once, even when several threads arrive together. A failure is kept as well, so
  // later images get the same error without another attempt to open the library.
  static const std::expected<Libpng, std::string> opened = open_libpng();
  return opened;
}

// Only after `png_library()` has succeeded.
const Libpng& libpng() { return *png_library(); }

// False with the reason in `message` when libpng cannot be opened.
bool library_ready(char (&message)[256]) {
  if (const auto& library = png_library(); !library) {
    // The reason is passed as an argument, not as the format, so a percent sign in it is harmless;
    // a text over 255 characters is cut.
    std::snprintf(message, sizeof message, "%s", library.error().c_str());
    return false;
  }
  return true;
}

// libpng reports errors by a long jump out of its own frames. The functions that set the jump point hold only
// plain values; everything with a destructor lives in the caller's state.
struct Codec {
  std::vector<std::uint8_t>* out = nullptr;  // encoding
  std::span<const std::uint8_t> in;          // decoding
  // The next unread byte of `in`. It never passes the end, because read_bytes compares before it
  // advances.
  std::size_t offset = 0;
  char message[256] = {};
  bool failed_in_data = false;  // past the header when the error came
};

// Copies the text into the Codec before jumping, as the caller reads it after the libpng
// structures are gone. libpng requires that an error handler doesn't return; the jump makes the
// setjmp in encode_rows or decode_rows return 1.
void on_error(png_structp png, png_const_charp message) {
  auto* codec = static_cast<Codec*>(libpng().png_get_error_ptr(png));
  std::snprintf(codec->message, sizeof codec->message, "%s", message ? message : "unknown error");
  libpng().png_longjmp(png, 1);
  __builtin_unreachable();  // the call through a pointer does not carry the library's noreturn
}

// Drops warnings. Without a handler libpng would print them to stderr.
void on_warning(png_structp, png_const_charp) {}

void write_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* codec = static_cast<Codec*>(libpng().png_get_io_ptr(png));
  codec->out->insert(codec->out->end(), data, data + length);
}

// Nothing to flush: write_bytes has already put the data into the vector.
void flush_bytes(png_structp) {}

void read_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* codec = static_cast<Codec*>(libpng().png_get_io_ptr(png));
  // Compares with the bytes left, so a huge length can't overflow a sum: at offset 8 of 10 bytes,
  // a request for 4 finds 2 left. png_error doesn't return, so the copy below runs only when
  // enough data is there.
  if (codec->in.size() - codec->offset < length) libpng().png_error(png, "unexpected end of file");
  std::memcpy(data, codec->in.data() + codec->offset, length);
  codec->offset += length;
}

bool encode_rows(Codec& codec, std::uint32_t width, std::uint32_t height, ColorType type,
                 const std::uint8_t* pixels, std::size_t stride) {
  if (!library_ready(codec.message)) return false;
  png_structp png = libpng().png_create_write_struct(PNG_LIBPNG_VER_STRING, &codec, on_error, on_warning);
  if (!png) {
    std::snprintf(codec.message, sizeof codec.message, "out of memory");
    return false;
  }
  png_infop info = libpng().png_create_info_struct(png);
  if (!info) {
    libpng().png_destroy_write_struct(&png, nullptr);
    std::snprintf(codec.message, sizeof codec.message, "out of memory");
    return false;
  }
  // Returns 0 when the jump point is set and 1 after an error. `png` and `info` are assigned
  // before it and not changed afterwards, so they still hold their values for the clean-up. The
  // png_jmpbuf macro would call the library's symbol directly instead of going through the table.
  if (setjmp(*libpng().png_set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf)))) {
    libpng().png_destroy_write_struct(&png, &info);
    return false;
  }
  libpng().png_set_write_fn(png, &codec, write_bytes, flush_bytes);
  // Screen content compresses well even at the fastest level; a capture is made per model step.
  libpng().png_set_compression_level(png, Z_BEST_SPEED);
  // With one filter allowed, libpng doesn't have to try several on each row. Sub stores each byte
  // as the difference from the same byte of the pixel to its left.
  libpng().png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  libpng().png_set_IHDR(png, info, width, height, 8, libpng_color_type(type), PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  ::png_color palette[256];
  // A PNG of this type must have a palette. This one is a grey ramp: index 7 shows as (7, 7, 7).
  if (type == ColorType::indexed) {
    for (int i = 0; i < 256; ++i) palette[i] = ::png_color{static_cast<png_byte>(i), static_cast<png_byte>(i),
                                                         static_cast<png_byte>(i)};
    libpng().png_set_PLTE(png, info, palette, 256);
  }
  libpng().png_write_info(png, info);
  // Errors from here on are reported as pixel errors, earlier ones as header errors.
  codec.failed_in_data = true;
  for (std::uint32_t y = 0; y < height; ++y) libpng().png_write_row(png, pixels + y * stride);
  libpng().png_write_end(png, nullptr);
  libpng().png_destroy_write_struct(&png, &info);
  return true;
}

struct Header {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bit_depth = 0;
  int color_type = 0;
  // Bytes per row as decoded, which is not always width times channels: a 1-bit grey row of 10
  // pixels takes 2 bytes.
  std::size_t row_bytes = 0;
};

// How far decoding got, which decides the error text. `size` leaves the Codec message empty, so
// decode uses a fixed text for it.
enum class DecodeStage { header, size, frame, done };

// Reads the header into `header`, asks `allocate` for the output buffer and decodes into it.
DecodeStage decode_rows(Codec& codec, std::size_t memory_limit, Header& header,
                        std::uint8_t* (*allocate)(void*, std::size_t), void* allocate_arg) {
  if (!library_ready(codec.message)) return DecodeStage::header;
  png_structp png = libpng().png_create_read_struct(PNG_LIBPNG_VER_STRING, &codec, on_error, on_warning);
  if (!png) {
    std::snprintf(codec.message, sizeof codec.message, "out of memory");
    return DecodeStage::header;
  }
  png_infop info = libpng().png_create_info_struct(png);
  if (!info) {
    libpng().png_destroy_read_struct(&png, nullptr, nullptr);
    std::snprintf(codec.message, sizeof codec.message, "out of memory");
    return DecodeStage::header;
  }
  // Written after the jump point is set, so it must be read back from memory after a jump.
  png_bytep* volatile rows = nullptr;
  if (setjmp(*libpng().png_set_longjmp_fn(png, std::longjmp, sizeof(std::jmp_buf)))) {
    // Still null if the error came before the allocation, and free accepts null.
    std::free(rows);
    libpng().png_destroy_read_struct(&png, &info, nullptr);
    return codec.failed_in_data ? DecodeStage::frame : DecodeStage::header;
  }
  libpng().png_set_read_fn(png, &codec, read_bytes);
  libpng().png_set_chunk_malloc_max(png, memory_limit);
  // Lifts libpng's default limit of a million pixels per side; the test of the total against
  // memory_limit below then bounds the output.
  libpng().png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  libpng().png_read_info(png, info);
  int interlace = 0;
  libpng().png_get_IHDR(png, info, &header.width, &header.height, &header.bit_depth, &header.color_type, &interlace,
               nullptr, nullptr);
  // Has to come before png_read_update_info, which settles the row layout that the size is
  // computed from.
  if (interlace != PNG_INTERLACE_NONE) libpng().png_set_interlace_handling(png);
  libpng().png_read_update_info(png, info);
  header.row_bytes = libpng().png_get_rowbytes(png, info);
  // Divides instead of multiplying, since the product could wrap: rows near 2^34 bytes times a
  // height near 2^31 come to about 2^65. The zero test keeps the division valid.
  if (header.height != 0 && header.row_bytes > std::numeric_limits<std::size_t>::max() / header.height) {
    libpng().png_destroy_read_struct(&png, &info, nullptr);
    return DecodeStage::size;
  }
  const std::size_t total = header.row_bytes * header.height;
  // Checked before the pixel buffer is allocated. A total equal to the limit is accepted; 1920 x
  // 1080 in RGBA needs 8294400 bytes.
  if (total > memory_limit) {
    std::snprintf(codec.message, sizeof codec.message, "image needs %zu bytes, more than the limit of %zu", total,
                  memory_limit);
    libpng().png_destroy_read_struct(&png, &info, nullptr);
    return DecodeStage::header;
  }
  std::uint8_t* out = allocate(allocate_arg, total);
  // Plain malloc, because a jump would skip a vector's destructor. At least one element is
  // requested, so null can only mean failure.
  rows = static_cast<png_bytep*>(std::malloc(sizeof(png_bytep) * (header.height ? header.height : 1)));
  if (!rows) {
    std::snprintf(codec.message, sizeof codec.message, "out of memory");
    libpng().png_destroy_read_struct(&png, &info, nullptr);
    return DecodeStage::header;
  }
  for (png_uint_32 y = 0; y < header.height; ++y) rows[y] = out + y * header.row_bytes;
  codec.failed_in_data = true;
  libpng().png_read_image(png, rows);
  // Reads the chunks after the image too, so a file cut off there fails as a frame error even
  // though its pixels are complete.
  libpng().png_read_end(png, nullptr);
  std::free(rows);
  rows = nullptr;
  libpng().png_destroy_read_struct(&png, &info, nullptr);
  return DecodeStage::done;
}

// `arg` is the pixel vector in decode's result. It gets its full size at once, as libpng writes
// through raw row pointers and can't grow it.
std::uint8_t* allocate_vector(void* arg, std::size_t size) {
  auto* v = static_cast<std::vector<std::uint8_t>*>(arg);
  v->assign(size, 0);
  return v->data();
}

}  // namespace

Result<std::vector<std::uint8_t>> encode(std::uint32_t width, std::uint32_t height, ColorType type,
                                         std::span<const std::uint8_t> pixels) {
  const std::size_t stride = std::size_t{width} * static_cast<std::size_t>(channels(type));
  // Surplus bytes are accepted and ignored: a 2 x 2 RGB image has a stride of 6 and needs 12. A
  // zero width or height passes here and is refused by libpng when the header is set.
  if (pixels.size() < stride * height) {
    return std::unexpected(std::string(texts::kPngPixels) + "not enough pixel data for the image size");
  }
  std::vector<std::uint8_t> out;
  // Only a first guess to save reallocations; the vector grows when the file turns out larger.
  out.reserve(pixels.size() / 4 + 1024);
  Codec codec;
  codec.out = &out;
  if (!encode_rows(codec, width, height, type, pixels.data(), stride)) {
    return std::unexpected(std::string(codec.failed_in_data ? texts::kPngPixels : texts::kPngHeader) +
                           codec.message);
  }
  return out;
}

// The pixels keep the form they have in the file: no conversion is requested, so indexed images
// come out as palette indexes. On failure the partly filled result is dropped and only the error
// is returned.
Result<Decoded> decode(std::span<const std::uint8_t> file, std::size_t memory_limit) {
  Codec codec;
  codec.in = file;
  Header header;
  Decoded decoded;
  switch (decode_rows(codec, memory_limit, header, allocate_vector, &decoded.pixels)) {
    case DecodeStage::header: return std::unexpected(std::string(texts::kPngDecode) + codec.message);
    case DecodeStage::size: return std::unexpected(std::string(texts::kPngOutputSize));
    case DecodeStage::frame: return std::unexpected(std::string(texts::kPngFrame) + codec.message);
    case DecodeStage::done: break;
  }
  switch (header.color_type) {
    case PNG_COLOR_TYPE_GRAY: decoded.color_type = ColorType::grayscale; break;
    case PNG_COLOR_TYPE_RGB: decoded.color_type = ColorType::rgb; break;
    case PNG_COLOR_TYPE_PALETTE: decoded.color_type = ColorType::indexed; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: decoded.color_type = ColorType::grayscale_alpha; break;
    default: decoded.color_type = ColorType::rgba; break;
  }
  decoded.width = header.width;
  decoded.height = header.height;
  decoded.row_bytes = header.row_bytes;
  return decoded;
}

}  // namespace edge::computer::png
