/*
 * Tests the latent-guide reader, writer, segment cutter and sample-count check. Most reader cases
 * start from the fixture's good guide of two latents for 5000 frames, change one header member or
 * data range, and compare the exact error text. Accepted variants must read back equal to
 * fixture_guide. Writer tests write into the test temp directory, compare the bytes with the
 * fixture's layout and the returned digest with sha256_hex of the file, and check that refused or
 * failed writes leave no file named after the process id with ".staging". Half-precision results
 * are checked against the processor's F16C rounding, or the compiler's conversion where F16C is
 * absent.
 */
#include "engine/guided/guide.h"

#include <immintrin.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <csignal>
#include <functional>
#include <limits>

#include "core/json/json.h"
#include "engine/catalogue/digest.h"
#include "support/files.h"
#include "support/guide_fixture.h"
#include "support/temp_dir.h"

namespace tamberlin {
namespace {

namespace fs = std::filesystem;
using testing::GuideFileFixture;
using testing::good_guide_file;
using testing::le_bytes;
using testing::tensor_json;

// Views the string's characters as bytes without copying, so each case can hand arbitrary binary
// content, embedded zeros included, to the reader.
std::span<const uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Runs the reader on in-memory bytes; the tests never go through a file path for reading.
Result<LatentGuide> read_text(const std::string& bytes) { return read_latent_guide(as_bytes(bytes)); }

// Turns acceptance into the text "(accepted)" so a single string comparison against the expected
// error both fails and shows a readable message when a corrupt guide is wrongly accepted.
std::string error_of(const Result<LatentGuide>& r) { return r ? "(accepted)" : r.error().to_string(); }

// The in-memory guide that good_guide_file(latent_count, sample_count) should encode: fixture
// encoder id, fixture latents, and variant 0 unless given. Note the argument order differs from
// the constructor's order.
LatentGuide fixture_guide(uint64_t latent_count, uint64_t sample_count, uint8_t variant = 0) {
  return LatentGuide{testing::kFixtureEncoderId, testing::fixture_latents(latent_count), sample_count, latent_count,
                     variant};
}

// The processor's own rounding of a single to a half; without F16C, the compiler's
// software conversion.
__attribute__((target("f16c"))) uint16_t processor_f16c(float v) { return _cvtss_sh(v, _MM_FROUND_TO_NEAREST_INT); }
// Reference rounding for the writer's half conversion, chosen at run time: F16C when the processor
// has it, otherwise the compiler's _Float16 conversion.
uint16_t reference_f16(float v) {
  // processor_f16c is compiled for F16C by its target attribute, so it must only run after this
  // processor check passes.
  if (__builtin_cpu_supports("f16c")) return processor_f16c(v);
  // The volatile read keeps the compiler from folding the conversion of a constant at build time,
  // so the software conversion really runs.
  volatile float in = v;
  return std::bit_cast<uint16_t>(static_cast<_Float16>(in));
}

// ---------------------------------------------------------------------------------------
// Reading

struct CorruptGuide {
  // Label shown by SCOPED_TRACE when the case fails.
  const char* what;
  // A generator rather than stored bytes, so each case builds its file when the loop reaches it
  // and may call changed() on a fresh fixture.
  std::function<std::string()> bytes;
  // Exact error text the reader must return; some entries are computed from the JSON parser rather
  // than written out.
  std::string expected;
};

// A good guide of L = 2 latents for 5000 frames, changed by `change`.
std::string changed(const std::function<void(GuideFileFixture&)>& change) {
  // Data ranges of this fixture, as the cases below rely on: data[0] schema I32 at 0..4, data[1]
  // variant I32 at 4..8, data[2] sample_count I64 at 8..16, data[3] latents F16 at 16..1040 (256 ×
  // 2 halves × 2 bytes = 1024).
  GuideFileFixture f = good_guide_file(2, 5000);
  change(f);
  return f.bytes();
}

// Expected text for headers that are not JSON comes from the same parser, so the test holds
// whatever wording the parser uses, as long as the reader passes it through unchanged.
std::string json_error_of(const std::string& header) {
  auto parsed = json::parse(header);
  return parsed ? "(parsed)" : parsed.error().to_string();
}

TEST(GuideReader, RefusesEveryCorruptedGuideWithItsText) {
  // The untouched latents entry for L = 2: shape [1,256,2], bytes 16 to 1040. Several cases below
  // swap in a variant of it.
  const std::string latents_l2 = tensor_json("F16", "[1,256,2]", 16, 1040);
  const std::string bad_json = "{\"schema\":{\"dtype\":\"I32\"";
  const std::string bad_utf8 = "{\"__metadata__\":\"\xff\"}   ";
  // Each entry breaks one rule while the rest of the file stays valid, so the expected text pins
  // which check fires first for that fault.
  const CorruptGuide cases[] = {
      {"shorter than its length field", [] { return std::string("\x08\0\0\0\0\0\0", 7); }, "Truncated latent guide"},
      {"empty file", [] { return std::string(); }, "Truncated latent guide"},
      {"header length past the end",
       [] {
         // One byte more than remains after the 8-byte length field, so the header would end one
         // byte past the file.
         return changed([](GuideFileFixture& f) { f.header_length = f.bytes().size() - 8 + 1; });
       },
       "Invalid latent guide header size"},
      {"header length of 2^64 - 1",
       [] { return changed([](GuideFileFixture& f) { f.header_length = std::numeric_limits<uint64_t>::max(); }); },
       "Invalid latent guide header size"},
      {"header above the 64 KiB bound, all of it present",
       [] {
         // The header is made larger than 64 KiB while every byte is still present, so only the
         // size bound, not truncation, can refuse it.
         return changed([](GuideFileFixture& f) {
           // Padding is zeroed before header() is measured, so the new padding is computed from
           // the unpadded header and the header comes out at 65544 bytes, 8 past 65536.
           f.padding = 0;
           f.padding = 65544 - f.header().size();
         });
       },
       "Invalid latent guide header size"},
      {"header that is not JSON", [=] { return le_bytes(bad_json.size(), 8) + bad_json + std::string(16, '\0'); },
       json_error_of(bad_json)},
      {"header that is not UTF-8", [=] { return le_bytes(bad_utf8.size(), 8) + bad_utf8; }, json_error_of(bad_utf8)},
      {"header that is an array", [] { return le_bytes(8, 8) + "[]      "; }, "Guide header object"},
      {"a sixth member", [] { return changed([](GuideFileFixture& f) { f.members.emplace_back("extra", "{}"); }); },
       "Unexpected guide tensor keys"},
      {"a member twice",
       [] {
         // A second "schema" key. The key check must reject duplicates, not only count five
         // distinct names.
         return changed([](GuideFileFixture& f) { f.members.emplace_back("schema", tensor_json("I32", "[1]", 0, 4)); });
       },
       "Unexpected guide tensor keys"},
      {"a tensor missing", [] { return changed([](GuideFileFixture& f) { f.erase("variant"); }); },
       "Unexpected guide tensor keys"},
      {"another format",
       [] {
         return changed([](GuideFileFixture& f) {
           // A well-formed metadata object with the right identity but another format text.
           f.set("__metadata__", R"({"tamberlin.encoder_id":"0123456789abcdef","format":"sa3.latents/2"})");
         });
       },
       "Invalid guide format"},
      {"metadata that is a text",
       [] { return changed([](GuideFileFixture& f) { f.set("__metadata__", R"("sa3.latents/1")"); }); },
       "Invalid guide format"},
      {"format given twice",
       [] {
         return changed([](GuideFileFixture& f) {
           // The correct format appears last. The reader must refuse a repeated key rather than
           // keep the last value.
           f.set("__metadata__",
                 R"({"format":"other","tamberlin.encoder_id":"0123456789abcdef","format":"sa3.latents/1"})");
         });
       },
       "Invalid guide format"},
      {"a number where the encoder identity stands",
       [] {
         return changed([](GuideFileFixture& f) {
           // The encoder identity must be a JSON string; a number counts as missing provenance.
           f.set("__metadata__", R"({"tamberlin.encoder_id":1234,"format":"sa3.latents/1"})");
         });
       },
       "Missing guide encoder provenance"},
      {"no encoder identity",
       [] { return changed([](GuideFileFixture& f) { f.set("__metadata__", R"({"format":"sa3.latents/1"})"); }); },
       "Missing guide encoder provenance"},
      {"latent length as a float",
       [] { return changed([](GuideFileFixture& f) { f.set("latents", tensor_json("F16", "[1,256,2.0]", 16, 1040)); }); },
       "Guide latent length"},
      {"latent length negative",
       [] { return changed([](GuideFileFixture& f) { f.set("latents", tensor_json("F16", "[1,256,-2]", 16, 1040)); }); },
       "Guide latent length"},
      {"latent shape of two dimensions",
       [] { return changed([](GuideFileFixture& f) { f.set("latents", tensor_json("F16", "[1,256]", 16, 1040)); }); },
       "Guide latent length"},
      {"latent length as a text",
       [] { return changed([](GuideFileFixture& f) { f.set("latents", tensor_json("F16", "[1,256,\"2\"]", 16, 1040)); }); },
       "Guide latent length"},
      {"255 channels",
       [] { return changed([](GuideFileFixture& f) { f.set("latents", tensor_json("F16", "[1,255,2]", 16, 1040)); }); },
       "Guide tensor dtype/shape mismatch: latents"},
      {"schema stored as I64",
       [] { return changed([](GuideFileFixture& f) { f.set("schema", tensor_json("I64", "[1]", 0, 4)); }); },
       "Guide tensor dtype/shape mismatch: schema"},
      {"dtype of four characters",
       [] { return changed([](GuideFileFixture& f) { f.set("variant", tensor_json("I32 ", "[1]", 4, 8)); }); },
       "Guide tensor dtype/shape mismatch: variant"},
      {"a number where the dtype stands",
       [] {
         // dtype must be a JSON string; a number fails the same check as a wrong dtype text.
         return changed(
             [](GuideFileFixture& f) { f.set("variant", R"({"dtype":32,"shape":[1],"data_offsets":[4,8]})"); });
       },
       "Guide tensor dtype/shape mismatch: variant"},
      {"sample count of shape [2]",
       [] { return changed([](GuideFileFixture& f) { f.set("sample_count", tensor_json("I64", "[2]", 8, 16)); }); },
       "Guide tensor dtype/shape mismatch: sample_count"},
      {"offsets as a text",
       [] {
         // data_offsets must be a JSON array of two integers; a text, a missing key or a repeated
         // key each give "Guide tensor offsets".
         return changed(
             [](GuideFileFixture& f) { f.set("schema", R"({"dtype":"I32","shape":[1],"data_offsets":"0,4"})"); });
       },
       "Guide tensor offsets"},
      {"offsets missing",
       [] { return changed([](GuideFileFixture& f) { f.set("schema", R"({"dtype":"I32","shape":[1]})"); }); },
       "Guide tensor offsets"},
      {"offsets given twice",
       [] {
         return changed([](GuideFileFixture& f) {
           // Same values twice. Duplicates are refused even when they agree.
           f.set("schema", R"({"dtype":"I32","shape":[1],"data_offsets":[0,4],"data_offsets":[0,4]})");
         });
       },
       "Guide tensor offsets"},
      {"three offsets",
       [] {
         // Three entries pass the array check but fail the count check, a separate error text from
         // the element checks below.
         return changed(
             [](GuideFileFixture& f) { f.set("schema", R"({"dtype":"I32","shape":[1],"data_offsets":[0,4,8]})"); });
       },
       "Guide offset count"},
      {"an offset as a float",
       [] {
         // 4.0 is integral in value but written as a float, and is refused, like -1 below.
         return changed(
             [](GuideFileFixture& f) { f.set("schema", R"({"dtype":"I32","shape":[1],"data_offsets":[0,4.0]})"); });
       },
       "Guide offset"},
      {"a negative offset",
       [] {
         // A negative offset is refused before any bounds arithmetic is done.
         return changed(
             [](GuideFileFixture& f) { f.set("schema", R"({"dtype":"I32","shape":[1],"data_offsets":[-1,4]})"); });
       },
       "Guide offset"},
      {"begin after end",
       [] { return changed([](GuideFileFixture& f) { f.set("schema", tensor_json("I32", "[1]", 4, 0)); }); },
       "Guide offset bounds"},
      {"latents claimed past the end",
       [] { return changed([](GuideFileFixture& f) { f.set("latents", tensor_json("F16", "[1,256,3]", 16, 1552)); }); },
       "Guide offset bounds"},
      {"offset of 2^64 - 1",
       [] {
         return changed([](GuideFileFixture& f) {
           // An end offset of 2^64 − 1 must fail the bounds check rather than wrap when the header
           // size is added to it.
           f.set("latents", tensor_json("F16", "[1,256,2]", 16, std::numeric_limits<uint64_t>::max()));
         });
       },
       "Guide offset bounds"},
      {"latent count whose byte size overflows",
       [] {
         // 36028797018963968 is 2^55; times 256 channels times 2 bytes gives 2^64, one past
         // uint64_t, so the byte-size product must be checked for overflow before it is compared
         // with the range.
         return changed(
             [](GuideFileFixture& f) { f.set("latents", tensor_json("F16", "[1,256,36028797018963968]", 16, 1040)); });
       },
       "Guide size overflow"},
      {"shape claiming more latents than its range holds",
       [] { return changed([](GuideFileFixture& f) { f.set("latents", tensor_json("F16", "[1,256,3]", 16, 1040)); }); },
       "Guide tensor byte count"},
      {"schema range of 8 bytes",
       [] { return changed([](GuideFileFixture& f) { f.set("schema", tensor_json("I32", "[1]", 0, 8)); }); },
       "Guide tensor byte count"},
      {"two tensors on one range",
       [] { return changed([](GuideFileFixture& f) { f.set("variant", tensor_json("I32", "[1]", 0, 4)); }); },
       "Overlapping or incomplete guide data"},
      {"a gap before the latents",
       [] {
         // Latents move 4 bytes later (20..1044) and 4 zero bytes fill 16..20, so every tensor is
         // in bounds but bytes 16..20 belong to no tensor.
         return changed([](GuideFileFixture& f) {
           // Index 3 is the latents entry, so the zeros go between sample_count and the latents.
           f.data.insert(f.data.begin() + 3, std::string(4, '\0'));
           f.set("latents", tensor_json("F16", "[1,256,2]", 20, 1044));
         });
       },
       "Overlapping or incomplete guide data"},
      {"bytes after the last tensor", [] { return changed([](GuideFileFixture& f) { f.data.push_back("xy"); }); },
       "Trailing guide data"},
      {"schema value 2", [] { return changed([](GuideFileFixture& f) { f.data[0] = le_bytes(2, 4); }); },
       "Guide schema"},
      {"variant 2", [] { return changed([](GuideFileFixture& f) { f.data[1] = le_bytes(2, 4); }); }, "Guide variant"},
      {"variant -1", [] { return changed([](GuideFileFixture& f) { f.data[1] = le_bytes(0xFFFFFFFF, 4); }); },
       "Guide variant"},
      {"negative sample count", [] { return changed([](GuideFileFixture& f) { f.data[2] = le_bytes(~uint64_t(0), 8); }); },
       "number too small to fit in target type"},
      {"sample count below its latents", [] { return changed([](GuideFileFixture& f) { f.data[2] = le_bytes(4095, 8); }); },
       "Guide sample/latent count mismatch"},
      {"sample count above its latents",
       [] { return changed([](GuideFileFixture& f) { f.data[2] = le_bytes(8193, 8); }); },
       "Guide sample/latent count mismatch"},
      {"sample count 0 and no latents",
       [] {
         // Zero samples with zero latents: shape [1,256,0] over an empty range 16..16 passes the
         // byte checks, so only the count rule can refuse it.
         return changed([](GuideFileFixture& f) {
           // Zero in the 8-byte sample_count range.
           f.data[2] = le_bytes(0, 8);
           // The latent data is emptied so the file stays consistent with the shape [1,256,0] set
           // just below.
           f.data[3].clear();
           // Empty latents entry whose range starts and ends at 16, right after sample_count.
           f.set("latents", tensor_json("F16", "[1,256,0]", 16, 16));
         });
       },
       "Guide sample/latent count mismatch"},
      {"an infinite latent", [] { return changed([](GuideFileFixture& f) { f.data[3].replace(600, 2, le_bytes(0x7C00, 2)); }); },
       "Non-finite stored guide"},
      {"a NaN latent", [] { return changed([](GuideFileFixture& f) { f.data[3].replace(1022, 2, le_bytes(0xFE01, 2)); }); },
       "Non-finite stored guide"},
  };
  // Each file is built inside the loop by calling c.bytes(), and SCOPED_TRACE tags any failure
  // with the case's label.
  for (const CorruptGuide& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of(read_text(c.bytes())), c.expected);
  }
}

// The reader must not depend on key order in the header or on where each tensor sits in the data,
// as long as ranges tile it exactly.
TEST(GuideReader, AcceptsAnyMemberAndDataOrder) {
  struct Variant {
    const char* what;
    std::function<void(GuideFileFixture&)> change;
  };
  // Each variant changes only layout or ignorable content, so every one must read back equal to
  // fixture_guide(2, 5000).
  const Variant variants[] = {
      {"as written", [](GuideFileFixture&) {}},
      {"members in another order",
       [](GuideFileFixture& f) { std::reverse(f.members.begin(), f.members.end()); }},
      {"latents first, scalars after them",
       [](GuideFileFixture& f) {
         // Latents at 0..1024, then sample_count 1024..1032, variant 1032..1036, schema
         // 1036..1040: the same sizes in reverse order, still tiling 1040 bytes with no gap.
         f.set("latents", tensor_json("F16", "[1,256,2]", 0, 1024));
         f.set("sample_count", tensor_json("I64", "[1]", 1024, 1032));
         f.set("variant", tensor_json("I32", "[1]", 1032, 1036));
         f.set("schema", tensor_json("I32", "[1]", 1036, 1040));
         // The data blocks are reordered to match the new offsets: latents, sample_count, variant,
         // schema.
         f.data = {f.data[3], f.data[2], f.data[1], f.data[0]};
       }},
      {"unread metadata and blanks in the header",
       [](GuideFileFixture& f) {
         // Unknown metadata keys and spaces around separators are accepted; only format and
         // encoder id are checked.
         f.set("__metadata__", R"({ "note" : "x", "format":"sa3.latents/1", "tamberlin.encoder_id":"0123456789abcdef" })");
         // Extra trailing blanks after the JSON, still counted in the header length.
         f.padding = 13;
       }},
      {"a header of exactly 64 KiB", [](GuideFileFixture& f) { f.padding = 65536 - f.header().size(); }},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.what);
    // A fresh fixture for every variant, so changes do not pile up.
    GuideFileFixture f = good_guide_file(2, 5000);
    v.change(f);
    const Result<LatentGuide> read = read_text(f.bytes());
    // ASSERT stops this variant before *read is dereferenced on a failed result.
    ASSERT_TRUE(read) << error_of(read);
    EXPECT_EQ(*read, fixture_guide(2, 5000));
  }
}

// The extremes of stored halves are accepted and kept bit for bit.
TEST(GuideReader, KeepsVariantCountsAndLargestFiniteHalf) {
  // Variant 1, 4096 samples for 2 latents, and an arbitrary encoder id text.
  GuideFileFixture f = good_guide_file(2, 4096, 1, "any identity");
  // Values are written little-endian into the first four latent halves (channel 0 of latent 0 and
  // 1, then channel 1).
  f.data[3].replace(0, 2, le_bytes(0x7BFF, 2));     // 65504
  f.data[3].replace(2, 2, le_bytes(0xFBFF, 2));     // -65504
  f.data[3].replace(4, 2, le_bytes(0x8000, 2));     // -0
  f.data[3].replace(6, 2, le_bytes(0x0001, 2));     // smallest subnormal
  const Result<LatentGuide> read = read_text(f.bytes());
  ASSERT_TRUE(read) << error_of(read);
  EXPECT_EQ(read->variant, 1);
  // 4096 = (2 − 1) × 4096, the smallest count accepted for two latents (see
  // SampleCountMustFitItsLatents).
  EXPECT_EQ(read->sample_count, 4096u);  // (L - 1) x 4096 is allowed
  EXPECT_EQ(read->latent_count, 2u);
  // The identity is returned as stored; only its presence and JSON type are checked on reading.
  EXPECT_EQ(read->encoder_identity, "any identity");
  // Comparing raw bits keeps -0 (0x8000) apart from +0, which a float comparison would treat as
  // equal.
  EXPECT_EQ((std::vector<uint16_t>(read->latents.begin(), read->latents.begin() + 4)),
            (std::vector<uint16_t>{0x7BFF, 0xFBFF, 0x8000, 0x0001}));
}

// Files from an independent writer must read, and their segment values must match the formula the
// writer used.
TEST(GuideReader, ReadsGuidesPutTogetherByAnotherWriter) {
  // Made by tests/fixtures/make_guide_seeds.py from the layout alone; latent i holds
  // ((i mod 41) - 20) / 8, exact in half precision.
  struct Seed {
    // Name under tests/fuzz/corpus/guide in the source tree.
    const char* file;
    uint64_t latents, samples;
    uint8_t variant;
  };
  // Each seed differs in latent count, sample count, variant or layout; "padded_header.guide" also
  // holds the smallest accepted count of 1 sample for 1 latent.
  const Seed seeds[] = {{"one_latent.guide", 1, 4096, 0},
                        {"two_latents_medium.guide", 2, 5000, 1},
                        {"latents_first.guide", 2, 8192, 0},
                        {"padded_header.guide", 1, 1, 0}};
  for (const Seed& seed : seeds) {
    // Names the seed file in any failure message.
    SCOPED_TRACE(seed.file);
    // TAMBERLIN_SOURCE_DIR comes from the build, so the seed files are read from the source tree
    // wherever the test runs.
    const std::string bytes =
        testing::read_file_bytes(fs::path(TAMBERLIN_SOURCE_DIR) / "tests/fuzz/corpus/guide" / seed.file);
    // Guards against a missing seed, which would read as empty and fail later with a less clear
    // "Truncated" message.
    ASSERT_FALSE(bytes.empty());
    // Parses the seed's bytes with the same reader the other tests use.
    const Result<LatentGuide> read = read_text(bytes);
    ASSERT_TRUE(read) << error_of(read);
    EXPECT_EQ(read->encoder_identity, "0123456789abcdef");
    EXPECT_EQ(read->latent_count, seed.latents);
    EXPECT_EQ(read->sample_count, seed.samples);
    EXPECT_EQ(read->variant, seed.variant);
    // A segment over every latent, for the guide's own variant, since guide_segment refuses any
    // other variant.
    const Result<std::vector<float>> values = guide_segment(*read, seed.variant, 0, seed.latents);
    ASSERT_TRUE(values);
    // Exact equality holds because each value is a multiple of 1/8 between −2.5 and 2.5. The
    // comparison walks the channel-major segment index i.
    for (size_t i = 0; i < values->size(); ++i) ASSERT_EQ((*values)[i], float(int(i % 41) - 20) / 8.0f) << i;
  }
}

// ---------------------------------------------------------------------------------------
// Writing

TEST(GuideWriter, WritesTheLayoutByteForByte) {
  // header_length and file_size are the expected layout; padding is the count of trailing spaces
  // in the header.
  struct Case {
    // Latent count and sample count passed to fixture_guide and good_guide_file.
    uint64_t latents, samples;
    // Expected 8-byte length field and total file size for this case.
    uint64_t header_length, file_size;
    // Trailing spaces expected after the closing brace of the header JSON.
    size_t padding;
  };
  // Sizes follow from data = 16 scalar bytes + L × 512 latent bytes: for L = 4 that is 2064, and 8
  // + 336 + 2064 = 2408; for L = 54 it is 27664, and 8 + 344 + 27664 = 28016.
  for (const Case& c : {Case{4, 16384, 336, 2408, 0}, Case{54, 220500, 344, 28016, 6}}) {
    SCOPED_TRACE(c.latents);
    // One output name per case, so the second case does not hit the first case's file, since the
    // writer refuses existing paths.
    const fs::path out = testing::test_temp_dir() / ("guide-" + std::to_string(c.latents) + ".safetensors");
    const LatentGuide guide = fixture_guide(c.latents, c.samples);
    // A default CancelFlag is not cancelled. The result is the hex digest of the written file.
    const Result<std::string> digest = write_latent_guide(guide, out, CancelFlag());
    ASSERT_TRUE(digest) << digest.error().to_string();
    const std::string bytes = testing::read_file_bytes(out);
    // The writer's output must equal the fixture's serialisation exactly, so reader tests built on
    // the fixture describe real files.
    EXPECT_EQ(bytes, good_guide_file(c.latents, c.samples).bytes());
    EXPECT_EQ(bytes.size(), c.file_size);
    // The first 8 bytes hold the header length, little-endian.
    EXPECT_EQ(bytes.substr(0, 8), le_bytes(c.header_length, 8));
    const std::string header = bytes.substr(8, c.header_length);
    // The header is padded with spaces after its closing brace: none for L = 4, six for L = 54.
    EXPECT_EQ(header.find_last_not_of(' '), c.header_length - 1 - c.padding);
    EXPECT_EQ(header[c.header_length - 1 - c.padding], '}');
    // The digest covers the whole file, length field and header included.
    EXPECT_EQ(*digest, sha256_hex(bytes));
    // Read back whole, and as F32 through a segment of every latent.
    const Result<LatentGuide> read = read_text(bytes);
    // Stops before *read is used if the read-back failed.
    ASSERT_TRUE(read) << error_of(read);
    // The read-back guide must equal what was written, field for field.
    EXPECT_EQ(*read, guide);
    // Covers all latents, so every stored half is widened and checked.
    const Result<std::vector<float>> all = guide_segment(*read, 0, 0, c.latents);
    ASSERT_TRUE(all);
    // A segment holds 256 channels for each latent requested.
    ASSERT_EQ(all->size(), 256 * c.latents);
    // Each index is checked in channel-major order, the same order in which the halves are stored.
    for (size_t i = 0; i < all->size(); ++i) {
      const _Float16 half = std::bit_cast<_Float16>(guide.latents[i]);
      // Bit comparison, so widening must keep signs of zero and exact subnormals, not just compare
      // equal as floats.
      ASSERT_EQ(std::bit_cast<uint32_t>((*all)[i]), std::bit_cast<uint32_t>(static_cast<float>(half))) << i;
    }
    // Nothing but the guide is left in the folder.
    EXPECT_FALSE(fs::exists(out.parent_path() / (std::to_string(::getpid()) + ".staging")));
  }
}

// The writer's float-to-half rounding must match the processor's, or the compiler's, on ties,
// subnormals and the top of the finite range.
TEST(GuideWriter, StoresHalvesAsTheProcessorRoundsThem) {
  struct Edge {
    const char* what;
    float value;
  };
  // Ties at several scales check round-to-nearest-even: 0x1p-25 is exactly half the smallest
  // subnormal, and 1 + 0x1p-11 is half an ulp above 1.
  const Edge edges[] = {
      {"smallest subnormal", 0x1p-24f},
      {"half the smallest subnormal: tie to even zero", 0x1p-25f},
      {"three quarters of the smallest subnormal", 0x1.8p-25f},
      {"largest subnormal", 0x1.ff8p-15f},
      {"between subnormals, tie to even", 0x1.ffcp-15f},
      {"smallest normal", 0x1p-14f},
      {"one plus half an ulp: tie to even", 1.0f + 0x1p-11f},
      {"one plus three halves of an ulp", 1.0f + 0x1.8p-10f},
      {"largest finite half", 65504.0f},
      {"just below the rounding edge", 65519.99f},
      {"negative largest finite", -65504.0f},
      {"negative zero", -0.0f},
      {"below the subnormal range", 1e-10f},
      {"negative below the subnormal range", -1e-10f},
  };
  // The edge values take the first channels of one latent.
  std::vector<float> values;
  for (const Edge& e : edges) values.push_back(e.value);
  // The rest of the 256 channels are filled with 0.5 so the single latent has its full shape.
  values.resize(256, 0.5f);
  std::vector<uint16_t> halves;
  // push_as_f16 appends one half per float to `halves`.
  push_as_f16(values, halves);
  // One sample and one latent, the smallest accepted counts, so the data is exactly 256 halves.
  const LatentGuide guide{"0123456789abcdef", halves, 1, 1, 0};
  // Written to a file so the test checks the bytes the writer stores.
  const fs::path out = testing::test_temp_dir() / "edges.safetensors";
  // Only success is required here; the bytes are checked below.
  ASSERT_TRUE(write_latent_guide(guide, out, CancelFlag()));
  const std::string bytes = testing::read_file_bytes(out);
  // The latents are the last tensor the writer lays out, so the final 512 bytes are the 256 stored
  // halves.
  const std::string stored = bytes.substr(bytes.size() - 512);
  for (size_t i = 0; i < std::size(edges); ++i) {
    SCOPED_TRACE(edges[i].what);
    // Each half is rebuilt from two little-endian bytes; the uint8_t casts stop char sign
    // extension.
    const uint16_t on_disk = uint16_t(uint8_t(stored[2 * i]) | (uint8_t(stored[2 * i + 1]) << 8));
    EXPECT_EQ(on_disk, reference_f16(edges[i].value)) << std::hexfloat << edges[i].value;
  }
}

// Overflow and NaN must convert the way binary16 defines, and a guide holding such halves must
// then be refused on reading.
TEST(GuideWriter, NaNAndOverflowRoundToHalvesThatAreNotFinite) {
  struct Case {
    float value;
    // Expected half written out from the binary16 rules, so the test holds even without F16C.
    uint16_t half;  // from the binary16 rules: infinity of the sign, or a quiet NaN with the payload's top
  };
  // 65520 is the first value that rounds past 65504, giving infinity. For NaN payloads the top ten
  // mantissa bits are kept and the quiet bit is set: 0x7FC12345 has mantissa 0x412345, which
  // shifted right by 13 gives 0x209, and 0x7C00 | 0x209 = 0x7E09. The signalling 0x7F800001 has no
  // high payload bits and becomes 0x7E00.
  const Case cases[] = {
      {65520.0f, 0x7C00},
      {-65520.0f, 0xFC00},
      {1e30f, 0x7C00},
      {-std::numeric_limits<float>::infinity(), 0xFC00},
      {std::bit_cast<float>(0x7FC12345u), 0x7E09},
      {std::bit_cast<float>(0xFF812345u), 0xFE09},
      {std::bit_cast<float>(0x7F800001u), 0x7E00},
  };
  // Counter that gives each case its own output file name.
  int n = 0;
  for (const Case& c : cases) {
    // The float's bits name the case, since several cases are NaNs that print alike.
    SCOPED_TRACE(std::bit_cast<uint32_t>(c.value));
    ++n;
    std::vector<uint16_t> halves;
    // One float in, so exactly one half must come out.
    push_as_f16(std::span(&c.value, 1), halves);
    ASSERT_EQ(halves.size(), 1u);
    EXPECT_EQ(halves[0], c.half);
    // The processor cross-check runs only where F16C exists; the table above stands on its own
    // elsewhere.
    if (__builtin_cpu_supports("f16c")) {
      EXPECT_EQ(halves[0], processor_f16c(c.value));
    }
    // Stored in a guide, such a half is refused when the guide is read.
    const LatentGuide guide{"0123456789abcdef", std::vector<uint16_t>(256, halves[0]), 1, 1, 0};
    // A separate file per case, since the writer refuses an existing path.
    const fs::path out = testing::test_temp_dir() / ("nonfinite-" + std::to_string(n) + ".safetensors");
    ASSERT_TRUE(write_latent_guide(guide, out, CancelFlag()));
    // The finiteness check sits on the reading side, so this write-then-read pair must fail only
    // at the read.
    EXPECT_EQ(error_of(read_text(testing::read_file_bytes(out))), "Non-finite stored guide");
  }
}

// Each refused output must leave every existing file and link as it was and add nothing to the
// folder.
TEST(GuideWriter, RefusesOutputsThatAreNotNewFilesInExistingFolders) {
  // Setup: an existing file, a plain file that later stands as a parent, a folder, and a link
  // whose target folder does not exist.
  const fs::path dir = testing::test_temp_dir();
  testing::write_file_bytes(dir / "taken.safetensors", "earlier guide");
  testing::write_file_bytes(dir / "plain-file", "x");
  fs::create_directory(dir / "folder");
  // The link target lies in a folder that is never created, so following the link could not
  // succeed.
  fs::create_symlink(dir / "nowhere" / "target", dir / "dangling.safetensors");
  const std::string new_file = "Guide output must be a new file in an existing directory";
  CancelFlag cancelled;
  // A flag cancelled before the call, to check the writer stops before writing.
  cancelled.request_cancel();
  struct Case {
    const char* what;
    fs::path output;
    LatentGuide guide;
    // Each case carries its own flag; only the last uses the cancelled one.
    CancelFlag cancel;
    std::string expected;
  };
  // A bare file name has an empty parent path, which gets its own error text rather than the
  // new-file error.
  const Case cases[] = {
      {"an existing file", dir / "taken.safetensors", fixture_guide(2, 5000), {}, new_file},
      {"a folder", dir / "folder", fixture_guide(2, 5000), {}, new_file},
      {"a missing folder", dir / "missing" / "g.safetensors", fixture_guide(2, 5000), {}, new_file},
      {"a file as the folder", dir / "plain-file" / "g.safetensors", fixture_guide(2, 5000), {}, new_file},
      {"no folder at all", "g.safetensors", fixture_guide(2, 5000), {}, "Guide output parent"},
      // The link is not followed: nothing is written where it points.
      {"a dangling link", dir / "dangling.safetensors", fixture_guide(2, 5000), {}, "File exists"},
      {"latents that do not fill the shape", dir / "short.safetensors",
       LatentGuide{"id", std::vector<uint16_t>(511), 5000, 2, 0}, {}, "Guide latent shape"},
      {"a cancelled job", dir / "cancelled.safetensors", fixture_guide(2, 5000), cancelled,
       "Model preparation cancelled"},
  };
  // Each case checks that the write is refused with the exact expected error text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same writer is called for every case; only path, guide and flag differ.
    const Result<std::string> written = write_latent_guide(c.guide, c.output, c.cancel);
    // Every case here must be refused.
    ASSERT_FALSE(written);
    // The text tells which check refused the write.
    EXPECT_EQ(written.error().to_string(), c.expected);
  }
  // The earlier guide must not have been replaced.
  EXPECT_EQ(testing::read_file_bytes(dir / "taken.safetensors"), "earlier guide");
  // The link itself is still there, untouched.
  EXPECT_TRUE(fs::is_symlink(dir / "dangling.safetensors"));
  // Proves nothing was created through the link.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  // The listing shows no staging file and no partial outputs were left behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  // directory_iterator order is unspecified, so names are sorted before comparing.
  std::sort(names.begin(), names.end());
  // Only the four entries created in setup remain.
  EXPECT_EQ(names, (std::vector<std::string>{"dangling.safetensors", "folder", "plain-file", "taken.safetensors"}));
}

// A file already at the writer's staging path must make the write fail rather than be overwritten
// or removed.
TEST(GuideWriter, LeavesAnotherStagingFileAlone) {
  const fs::path dir = testing::test_temp_dir();
  // Same name the writer uses: process id plus ".staging" in the output folder.
  const fs::path staging = dir / (std::to_string(::getpid()) + ".staging");
  testing::write_file_bytes(staging, "not ours");
  // A valid guide, so the staging clash is the only cause of failure.
  const Result<std::string> written = write_latent_guide(fixture_guide(2, 5000), dir / "g.safetensors", CancelFlag());
  ASSERT_FALSE(written);
  // The operating system's EEXIST text passes through, with its error number.
  EXPECT_EQ(written.error().to_string(), "File exists (os error 17)");
  // The pre-existing file is untouched.
  EXPECT_EQ(testing::read_file_bytes(staging), "not ours");
  // No output is left when staging fails.
  EXPECT_FALSE(fs::exists(dir / "g.safetensors"));
}

TEST(GuideWriter, FailedWriteLeavesNeitherStagingNorOutput) {
  // A child process whose files may not grow past 4 KiB writes a 28 KiB guide.
  const fs::path dir = testing::test_temp_dir();
  // A child process, so the file-size limit below applies only to the child.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Child branch: it runs the write under the limit and reports the outcome as its exit code.
  if (child == 0) {
    // With SIGXFSZ ignored, writing past the limit fails with EFBIG instead of killing the child,
    // so the writer sees the error.
    std::signal(SIGXFSZ, SIG_IGN);
    // 4096 bytes, far below the 28016-byte file of 54 latents.
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Writes the 54-latent guide, which cannot fit under the limit.
    const Result<std::string> written = write_latent_guide(fixture_guide(54, 220500), dir / "g.safetensors", CancelFlag());
    // Only the operating system's EFBIG error text counts as a pass.
    const bool as_expected = !written && written.error().to_string() == "File too large (os error 27)";
    ::_exit(as_expected ? 0 : 1);
  }
  // The child's outcome is read from its exit status.
  int status = 0;
  // Waits for this child, so the directory is checked only after it is done.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A normal exit means the child was not killed by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  // Zero means the child saw the expected EFBIG failure.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Neither the staging file nor the output may remain after the failed write.
  EXPECT_TRUE(fs::is_empty(dir));
}

// ---------------------------------------------------------------------------------------
// Segments and counts

TEST(GuideSegment, CutsChannelMajorRunsAndRefusesWhatLiesOutside) {
  // Five latents, variant 0. Channel ch of latent j is at latents[ch * 5 + j].
  const LatentGuide guide = fixture_guide(5, 20000);
  // One segment request and whether it must succeed.
  struct Case {
    uint8_t variant;
    uint64_t first, count;
    bool ok;
  };
  // Refused: first at or past 5, count 0, a range ending past 5 (2 + 4 = 6), a variant other than
  // the guide's, and first or count near 2^64, where first + count would wrap.
  const Case cases[] = {{0, 0, 5, true},  {0, 4, 1, true},  {0, 1, 3, true},  {0, 5, 1, false},
                        {0, 0, 0, false}, {0, 2, 4, false}, {1, 0, 1, false}, {0, ~uint64_t(0), 2, false},
                        {0, 1, ~uint64_t(0), false}};
  // Each request is checked either for refusal or for exact values.
  for (const Case& c : cases) {
    // Labels the failure with the request: first + count and variant.
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.count) + " variant " + std::to_string(c.variant));
    // The request is made against the five-latent guide.
    const Result<std::vector<float>> segment = guide_segment(guide, c.variant, c.first, c.count);
    // Every refusal has the same error text.
    if (!c.ok) {
      ASSERT_FALSE(segment);
      EXPECT_EQ(segment.error().to_string(), "Guide model/segment mismatch");
      continue;
    }
    // Only the accepted requests reach the value checks.
    ASSERT_TRUE(segment);
    // 256 channels times the latents requested.
    ASSERT_EQ(segment->size(), 256 * c.count);
    // Walks every channel and latent of the request.
    for (uint64_t ch = 0; ch < 256; ++ch) {
      for (uint64_t k = 0; k < c.count; ++k) {
        // Source index in the channel-major guide: channel ch, latent first + k.
        const uint16_t half = guide.latents[ch * 5 + c.first + k];
        // The segment is channel-major too, with stride count: channel ch's run of count values
        // starts at ch * count.
        ASSERT_EQ((*segment)[ch * c.count + k], static_cast<float>(std::bit_cast<_Float16>(half)));
      }
    }
  }
}

// Accepted counts, as the table shows: L latents need between max(1, (L − 1) × 4096) and L × 4096
// samples, and at most 2^31 − 1 samples in all.
TEST(GuideCounts, SampleCountMustFitItsLatents) {
  struct Case {
    uint64_t samples, latents;
    bool ok;
  };
  // Limits at scale: 524288 latents give (L − 1) × 4096 = 2147479552 and L × 4096 = 2^31, so 2^31
  // − 1 passes and 2^31 fails the cap; 524289 latents need at least 2^31 samples. A latent count
  // of 2^52 or 2^64 − 1 must fail without the multiplication by 4096 wrapping.
  const Case cases[] = {{4096, 2, true},          {4095, 2, false},       {8192, 2, true},     {8193, 2, false},
                        {1, 1, true},             {0, 1, false},          {0, 0, false},       {4096, 1, true},
                        {4097, 2, true},          {2147483647, 524288, true}, {2147483648, 524288, false},
                        {2147483647, 524289, false}, {5, ~uint64_t(0), false}, {5, uint64_t(1) << 52, false}};
  // Each pair is checked on its own.
  for (const Case& c : cases) {
    // Labels the failure with samples / latents.
    SCOPED_TRACE(std::to_string(c.samples) + " / " + std::to_string(c.latents));
    // The same check the reader applies after parsing a guide.
    const Result<void> checked = check_guide_sample_count(c.samples, c.latents);
    EXPECT_EQ(bool(checked), c.ok);
    // A refusal must carry the same text the reader returns for a count mismatch.
    if (!checked) {
      EXPECT_EQ(checked.error().to_string(), "Guide sample/latent count mismatch");
    }
  }
}

}  // namespace
}  // namespace tamberlin
