#include "base/json/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <immintrin.h>
#define VELMOR_UTF8_X86 1
#endif

#include "base/text/utf8.hpp"

namespace base::json::detail {

namespace {

#if defined(VELMOR_UTF8_X86)

inline __m128i set1(unsigned char c) { return _mm_set1_epi8(static_cast<char>(c)); }

// Thirty-two bytes kept, then thirty-two not: loaded from kKeep + 32 - n, the first n bytes are kept.
alignas(64) constexpr unsigned char kKeep[64] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Sixteen bytes a step with SSE2 alone, by comparisons: a continuation byte (80..BF) must stand exactly where
// a lead byte before it asks for one, and a few lead and second bytes are ruled out.
struct Sse2Check {
  __m128i before = _mm_setzero_si128();  // the block before
  __m128i faults = _mm_setzero_si128();  // nonzero bytes where a rule was broken

  void add(__m128i v) {
    // The bytes one, two and three places before each byte.
    const __m128i prev1 = _mm_or_si128(_mm_slli_si128(v, 1), _mm_srli_si128(before, 15));
    const __m128i prev2 = _mm_or_si128(_mm_slli_si128(v, 2), _mm_srli_si128(before, 14));
    const __m128i prev3 = _mm_or_si128(_mm_slli_si128(v, 3), _mm_srli_si128(before, 13));
    // C0 and up ask for one more continuation byte, E0 and up for two, F0 and up for three.
    __m128i wanted = _mm_or_si128(_mm_subs_epu8(prev1, set1(0xBF)), _mm_subs_epu8(prev2, set1(0xDF)));
    wanted = _mm_or_si128(wanted, _mm_subs_epu8(prev3, set1(0xEF)));
    const __m128i wanted_mask = _mm_cmpgt_epi8(wanted, _mm_setzero_si128());
    const __m128i continuation = _mm_cmplt_epi8(v, set1(0xC0));
    __m128i bad = _mm_xor_si128(wanted_mask, continuation);
    // Lead bytes never used: C0 and C1 (overlong), F5 and up (beyond U+10FFFF).
    bad = _mm_or_si128(bad, _mm_cmpeq_epi8(_mm_and_si128(v, set1(0xFE)), set1(0xC0)));
    bad = _mm_or_si128(bad, _mm_subs_epu8(v, set1(0xF4)));
    // Second bytes of narrower range: E0 A0..BF and F0 90..BF (overlong below), ED 80..9F (surrogates above),
    // F4 80..8F (beyond U+10FFFF above).
    bad = _mm_or_si128(bad, _mm_and_si128(_mm_cmpeq_epi8(prev1, set1(0xE0)), _mm_subs_epu8(set1(0xA0), v)));
    bad = _mm_or_si128(bad, _mm_and_si128(_mm_cmpeq_epi8(prev1, set1(0xF0)), _mm_subs_epu8(set1(0x90), v)));
    bad = _mm_or_si128(bad, _mm_and_si128(_mm_cmpeq_epi8(prev1, set1(0xED)), _mm_subs_epu8(v, set1(0x9F))));
    bad = _mm_or_si128(bad, _mm_and_si128(_mm_cmpeq_epi8(prev1, set1(0xF4)), _mm_subs_epu8(v, set1(0x8F))));
    faults = _mm_or_si128(faults, bad);
    before = v;
  }
  bool failed() const { return _mm_movemask_epi8(_mm_cmpeq_epi8(faults, _mm_setzero_si128())) != 0xFFFF; }
};

// Thirty-two bytes a step with AVX2, by tables: the high and low halves of each byte and the high half of the
// byte after it each look up the faults they allow, and a fault stands where all three allow it. A fault bit
// is set in each table for the halves that may take part in it:
//   too short   a lead byte not followed by a continuation byte
//   too long    a continuation byte after an ASCII byte
//   two conts   a continuation byte after a continuation byte: right only as the third or fourth byte of a
//               sequence, which is known from the bytes two and three places back, and undone there
//   overlong    C0 and C1 before a continuation byte, E0 before 80..9F, F0 before 80..8F
//   surrogate   ED before A0..BF
//   too large   F4 before 90..BF, F5 and up before any continuation byte
constexpr std::uint8_t kTooShort = 1 << 0;
constexpr std::uint8_t kTooLong = 1 << 1;
constexpr std::uint8_t kOverlong3 = 1 << 2;
constexpr std::uint8_t kTooLarge = 1 << 3;
constexpr std::uint8_t kSurrogate = 1 << 4;
constexpr std::uint8_t kOverlong2 = 1 << 5;
constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // F5 and up before 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;     // F0 before 80..8F; told apart from the above by the low half
constexpr std::uint8_t kTwoConts = 1 << 7;
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

// clang-format off
// By the high half of a byte: 0-7, 8-B, C, D, E, F.
constexpr std::uint8_t kFirstHigh[16] = {
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
    kTwoConts, kTwoConts, kTwoConts, kTwoConts,
    kTooShort | kOverlong2,
    kTooShort,
    kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
// By the low half of a byte: 0, 1, 2-3, 4, 5-C, D, E-F.
constexpr std::uint8_t kFirstLow[16] = {
    kCarry | kOverlong3 | kOverlong2 | kOverlong4,
    kCarry | kOverlong2,
    kCarry, kCarry,
    kCarry | kTooLarge,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000,
    kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
    kCarry | kTooLarge | kTooLarge1000, kCarry | kTooLarge | kTooLarge1000};
// By the high half of the byte after it: 0-7, 8, 9, A-B, C-F.
constexpr std::uint8_t kSecondHigh[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooShort, kTooShort, kTooShort, kTooShort};
// clang-format on

[[gnu::target("avx2")]] inline __m256i table256(const std::uint8_t (&t)[16]) {
  const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
  return _mm256_broadcastsi128_si256(half);
}

struct Avx2Check {
  __m256i first_high, first_low, second_high;
  __m256i before, faults;
};

[[gnu::target("avx2")]] inline void avx2_add(Avx2Check& c, __m256i v) {
  // The bytes one, two and three places before each byte: the last block's top half, then this block.
  const __m256i joined = _mm256_permute2x128_si256(c.before, v, 0x21);
  const __m256i prev1 = _mm256_alignr_epi8(v, joined, 15);
  const __m256i prev2 = _mm256_alignr_epi8(v, joined, 14);
  const __m256i prev3 = _mm256_alignr_epi8(v, joined, 13);
  const __m256i low = _mm256_set1_epi8(0x0F);
  const __m256i found = _mm256_and_si256(
      _mm256_and_si256(_mm256_shuffle_epi8(c.first_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low)),
                       _mm256_shuffle_epi8(c.first_low, _mm256_and_si256(prev1, low))),
      _mm256_shuffle_epi8(c.second_high, _mm256_and_si256(_mm256_srli_epi16(v, 4), low)));
  // Where a third or fourth byte must stand (two places after E0 and up, three after F0 and up), a second
  // continuation byte in a row is right, and anything else is not: the two-conts bit flips there.
  const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m256i fourth = _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m256i must = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
  c.faults = _mm256_or_si256(c.faults, _mm256_xor_si256(found, must));
  c.before = v;
}

[[gnu::target("avx2")]] bool avx2_run(const char* p, std::size_t n, std::size_t readable) {
  Avx2Check c{table256(kFirstHigh), table256(kFirstLow), table256(kSecondHigh), _mm256_setzero_si256(),
              _mm256_setzero_si256()};
  for (; n >= 32; p += 32, n -= 32, readable -= 32)
    avx2_add(c, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  if (n > 0 && readable >= 32) {
    const __m256i keep = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kKeep + 32 - n));
    avx2_add(c, _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), keep));
  } else if (n > 0) {
    alignas(32) char block[32] = {};
    std::memcpy(block, p, n);
    avx2_add(c, _mm256_load_si256(reinterpret_cast<const __m256i*>(block)));
  }
  // A sequence that the last bytes begin but do not end.
  avx2_add(c, _mm256_setzero_si256());
  return _mm256_testz_si256(c.faults, c.faults) != 0;
}

#endif

}  // namespace

bool have_sse2() {
#if defined(VELMOR_UTF8_X86)
  return true;
#else
  return false;
#endif
}

bool have_avx2() {
#if defined(VELMOR_UTF8_X86)
  // Asked once; the processor's features are read first in case this runs before the static constructors.
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
#else
  return false;
#endif
}

bool utf8_valid_sse2(const char* p, std::size_t n, std::size_t readable) {
#if defined(VELMOR_UTF8_X86)
  readable = std::max(readable, n);
  Sse2Check check;
  for (; n >= 16; p += 16, n -= 16, readable -= 16) check.add(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  if (n > 0 && readable >= 16) {
    const __m128i keep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kKeep + 32 - n));
    check.add(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), keep));
  } else if (n > 0) {
    alignas(16) char block[16] = {};
    std::memcpy(block, p, n);
    check.add(_mm_load_si128(reinterpret_cast<const __m128i*>(block)));
  }
  // A sequence that the last bytes begin but do not end.
  check.add(_mm_setzero_si128());
  return !check.failed();
#else
  (void)p;
  (void)n;
  (void)readable;
  return false;
#endif
}

bool utf8_valid_avx2(const char* p, std::size_t n, std::size_t readable) {
#if defined(VELMOR_UTF8_X86)
  if (have_avx2()) return avx2_run(p, n, std::max(readable, n));
#endif
  (void)p;
  (void)n;
  (void)readable;
  return false;
}

bool utf8_valid(const char* p, std::size_t n, std::size_t readable) {
#if defined(VELMOR_UTF8_X86)
  readable = std::max(readable, n);
  return have_avx2() ? avx2_run(p, n, readable) : utf8_valid_sse2(p, n, readable);
#else
  // Byte by byte, for builds without the vector units.
  (void)readable;
  return base::text::is_valid_utf8(std::string_view(p, n));
#endif
}

}  // namespace base::json::detail
