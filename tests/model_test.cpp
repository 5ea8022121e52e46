/*
 * Tests the built-in catalogue: the pipeline descriptor texts, the identities taken from their
 * hashes, the installed-file lists read from them, the download lists, installation receipts,
 * audio tool packs and the mapping of platform files. names_of and total_of reduce a file list to
 * comma-joined paths or a byte sum. with_descriptor copies the built-in catalogue and swaps in
 * descriptors[0], which the code reads for ModelKind::SmallMusic, so malformed descriptors travel
 * the real code paths.
 */
#include "engine/catalogue/model.h"

#include <gtest/gtest.h>

#include "engine/catalogue/audio_tool.h"
#include "engine/catalogue/digest.h"
#include "support/catalogue_fixture.h"

namespace tamberlin {
namespace {

using testing::descriptor_entry;
using testing::descriptor_with;

// Joins paths with commas and puts no separator before the first, so an empty list gives "".
std::string names_of(const std::vector<PackFile>& files) {
  std::string out;
  for (const PackFile& f : files) out += (out.empty() ? "" : ",") + f.path;
  return out;
}

// Sums in uint64_t because the medium download list alone totals 7664640724 bytes, which is more
// than 32 bits hold.
uint64_t total_of(const std::vector<PackFile>& files) {
  uint64_t total = 0;
  for (const PackFile& f : files) total += f.bytes;
  return total;
}

// Only descriptors[0] changes, so this affects SmallMusic results and leaves Medium as built in.
Catalogue with_descriptor(std::string text) {
  Catalogue c = builtin_catalogue();
  c.descriptors[0] = std::move(text);
  return c;
}

// Pins each built-in descriptor by length and sha256. The identity is "winhybrid_" followed by the
// first 16 hex digits of that hash.
TEST(PipelineDescriptor, BuiltInTextsMatchTheirPublishedDigestsAndIdentities) {
  struct Row {
    ModelKind kind;
    size_t length;
    const char* sha256;
    const char* identity;
  } rows[] = {
      {ModelKind::SmallMusic, 2090, "a9ec219077e7d73e065410400182e31c14f8f5d000b942cea660cc2fb1018570",
       "winhybrid_a9ec219077e7d73e"},
      {ModelKind::Medium, 2503, "578516e76a42e930de59f4d6e6fc29ff28adc6e61a91378bf9a6a766847ec7ea",
       "winhybrid_578516e76a42e930"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(model_kind_name(row.kind)));
    std::string_view text = pipeline_descriptor(builtin_catalogue(), row.kind);
    EXPECT_EQ(text.size(), row.length);
    EXPECT_EQ(sha256_hex(text), row.sha256);
    EXPECT_EQ(pipeline_identity(builtin_catalogue(), row.kind), row.identity);
    // The layout is the two-space pretty form of the parsed object plus one line feed.
    auto parsed = json::parse(text);
    ASSERT_TRUE(parsed);
    // Because the stored text must equal this rendering exactly, any hand edit that changes
    // spacing or indentation fails here as well as changing the digest.
    EXPECT_EQ(json::to_pretty(*parsed) + "\n", text);
  }
}

// The identity hashes the raw descriptor bytes rather than the parsed object, so changes that do
// not alter the meaning still produce a new identity.
TEST(PipelineDescriptor, AnyByteChangesTheIdentity) {
  const std::string original(pipeline_descriptor(builtin_catalogue(), ModelKind::SmallMusic));
  const std::string identity = pipeline_identity(builtin_catalogue(), ModelKind::SmallMusic);
  std::string no_final_line_feed = original.substr(0, original.size() - 1);
  std::string usual_key_order = original;
  // In the built-in text this entry lists path before bytes; the test swaps the two lines into
  // bytes-first order.
  const std::string odd = "      \"path\": \"models/dit.onnx.data\",\n      \"bytes\": 1853095936,\n";
  const std::string usual = "      \"bytes\": 1853095936,\n      \"path\": \"models/dit.onnx.data\",\n";
  // Without this guard find would return npos, and replace at npos throws std::out_of_range
  // instead of failing clearly.
  ASSERT_NE(usual_key_order.find(odd), std::string::npos);
  usual_key_order.replace(usual_key_order.find(odd), odd.size(), usual);
  std::string extra_space = original;
  // Adds one space after the first colon in the text.
  extra_space.insert(extra_space.find(':') + 1, " ");

  for (const std::string& changed : {no_final_line_feed, usual_key_order, extra_space}) {
    Catalogue c = with_descriptor(changed);
    EXPECT_NE(pipeline_identity(c, ModelKind::SmallMusic), identity);
  }
  // The key order of the sixth entry does not change what is installed.
  EXPECT_EQ(pipeline_installed_files(with_descriptor(usual_key_order), ModelKind::SmallMusic),
            pipeline_installed_files(builtin_catalogue(), ModelKind::SmallMusic));
}

// Installed lists keep only entries under "models/", strip that prefix and leave url empty. Index
// 3 of the small list is dit.onnx.data and index 5 of the medium list is decoder.onnx.data.
TEST(PipelineInstalledFiles, BuiltInListsHoldOnlyModelFilesWithoutPrefix) {
  auto small = pipeline_installed_files(builtin_catalogue(), ModelKind::SmallMusic);
  auto medium = pipeline_installed_files(builtin_catalogue(), ModelKind::Medium);
  ASSERT_TRUE(small && medium);
  EXPECT_EQ(names_of(*small), "tokenizer.json,t5.onnx,dit.onnx,dit.onnx.data,decoder.onnx");
  EXPECT_EQ(names_of(*medium), "tokenizer.json,t5.onnx,dit.onnx,dit.onnx.data,decoder.onnx,decoder.onnx.data");
  EXPECT_EQ((*small)[3], (PackFile{"dit.onnx.data", 1853095936,
                                   "155c65b2da2ae39fb04884b71451a17a255790d8e67c7198263e8585bba5185e", ""}));
  EXPECT_EQ((*medium)[5], (PackFile{"decoder.onnx.data", 1024759936,
                                    "a16aa3dada2c6f214d3824b7cb97f09c5e7cd15727ca206e153eefa287bad56e", ""}));
  for (const PackFile& f : *medium) EXPECT_TRUE(f.url.empty()) << f.path;
}

// bytes must be a non-negative JSON integer that fits in uint64: 1e3 fails although its value is
// whole, 2^64 fails and 2^64-1 passes. Missing bytes fails as "bytes", and a non-string sha256
// fails as "sha", but sha256 content is not checked here. Entries whose path is not a string or
// lies outside models/ are skipped before their bytes are looked at, so "broken" there causes no
// error.
TEST(PipelineInstalledFiles, MalformedEntriesFailOrAreSkipped) {
  struct Row {
    const char* entry;
    const char* expected;  // error text, or the installed names
    bool fails;
  } rows[] = {
      {R"({"path":"models/a","bytes":-1,"sha256":"x"})", "bytes", true},
      {R"({"path":"models/a","bytes":1.5,"sha256":"x"})", "bytes", true},
      {R"({"path":"models/a","bytes":1e3,"sha256":"x"})", "bytes", true},
      {R"({"path":"models/a","bytes":"12","sha256":"x"})", "bytes", true},
      {R"({"path":"models/a","bytes":18446744073709551616,"sha256":"x"})", "bytes", true},
      {R"({"path":"models/a","sha256":"x"})", "bytes", true},
      {R"({"path":"models/a","bytes":1,"sha256":5})", "sha", true},
      {R"({"path":"runtime/x.dll","bytes":"broken"})", "", false},
      {R"({"path":5,"bytes":"broken"})", "", false},
      {R"({"path":"models/a","bytes":18446744073709551615,"sha256":"NOT-CHECKED-HERE"})", "a", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    // Each entry is wrapped as the only member of a files array.
    auto files = pipeline_installed_files(with_descriptor(std::string(R"({"files":[)") + row.entry + "]}"),
                                          ModelKind::SmallMusic);
    if (row.fails) {
      ASSERT_FALSE(files);
      EXPECT_EQ(files.error().to_string(), row.expected);
    } else {
      ASSERT_TRUE(files) << files.error().to_string();
      EXPECT_EQ(names_of(*files), row.expected);
    }
  }
  // A missing files key and a files value that is not an array both give "pipeline files".
  for (const char* text : {R"({"schema":"x"})", R"({"files":{}})"}) {
    auto files = pipeline_installed_files(with_descriptor(text), ModelKind::SmallMusic);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().to_string(), "pipeline files");
  }
  // A descriptor that does not parse surfaces the parser's own error: the text is 9 characters
  // long, so EOF is reported at column 9.
  auto broken = pipeline_installed_files(with_descriptor("{\"files\":"), ModelKind::SmallMusic);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(), "EOF while parsing a value at line 1 column 9");
}

// The download list can differ from the installed list. Small downloads source-dit.onnx and
// source-decoder.onnx, while medium still downloads source-decoder.onnx. Small's total is 34362429
// + 620393530 + 921133617 + 218677278 = 1794566854.
TEST(ModelDownloadList, ListsAndTotals) {
  ModelPack small = model_download_list(builtin_catalogue(), ModelKind::SmallMusic);
  ModelPack medium = model_download_list(builtin_catalogue(), ModelKind::Medium);
  EXPECT_EQ(small.model, ModelKind::SmallMusic);
  EXPECT_EQ(medium.model, ModelKind::Medium);
  EXPECT_EQ(names_of(small.files), "tokenizer.json,t5.onnx,source-dit.onnx,source-decoder.onnx");
  EXPECT_EQ(names_of(medium.files), "tokenizer.json,t5.onnx,dit.onnx,dit.onnx.data,source-decoder.onnx");
  EXPECT_EQ(total_of(small.files), 1794566854u);
  EXPECT_EQ(total_of(medium.files), 7664640724u);
  EXPECT_EQ(medium.files[4].url,
            "https://huggingface.co/music-models/text-to-music-optimized/resolve/"
            "08b17423649b5714b22eab20f96bf00751f2358a/onnx/same-l/dec_fp16.onnx");
  // The medium DiT files are downloaded ready to run: they equal the descriptor's pins.
  auto installed = pipeline_installed_files(builtin_catalogue(), ModelKind::Medium);
  ASSERT_TRUE(installed);
  // Positions 2 and 3 are dit.onnx and dit.onnx.data in both lists.
  for (int i : {2, 3}) {
    EXPECT_EQ(medium.files[i].bytes, (*installed)[i].bytes);
    EXPECT_EQ(medium.files[i].sha256, (*installed)[i].sha256);
  }
}

// The receipt is compact JSON: schema, then source with the model and the downloaded files with
// their URLs, then installed_files with empty URLs. Keys come in the order path, bytes, sha256,
// url, and the text is compared exactly, so any change of order or spacing fails.
TEST(InstallationReceipt, SmallMusicReceiptByteForByte) {
  const std::string repo =
      "https://huggingface.co/music-models/text-to-music-optimized/resolve/08b17423649b5714b22eab20f96bf00751f2358a/";
  const std::string expected =
      R"({"schema":"tamberlin.model-installation/2","source":{"model":"small-music","files":[)"
      R"({"path":"tokenizer.json","bytes":34362429,"sha256":"7794135caa3ea73918949c902a781cc61dab674a4b59c17d85931c77c1114cbd","url":"https://raw.githubusercontent.com/music-models/text-to-music-source/77e0398c26f7d22d801ec1bb036307e8b231f741/optimized/tensorRT/scripts/tokenizer.json"},)"
      R"({"path":"t5.onnx","bytes":620393530,"sha256":"dc79684b14c9d5647bf3e7870f388837ac4b8d6708ea3ead82a37a0b39803084","url":")" +
      repo + R"(onnx/t5gemma/encoder.onnx"},)"
      R"({"path":"source-dit.onnx","bytes":921133617,"sha256":"86fd5780edfbe1d4e6758ce8db0c184821783bb4754ba99fd778d87bab277731","url":")" +
      repo + R"(onnx/sa3-sm-music/dit_fp16.onnx"},)"
      R"({"path":"source-decoder.onnx","bytes":218677278,"sha256":"ba1e92f888e4ad6caef75858a4dff0bd14d24422ffcfd7a7517fc65f56de5f90","url":")" +
      repo + R"(onnx/same-s/dec_bf16.onnx"}]},"installed_files":[)"
      R"({"path":"tokenizer.json","bytes":34362429,"sha256":"7794135caa3ea73918949c902a781cc61dab674a4b59c17d85931c77c1114cbd","url":""},)"
      R"({"path":"t5.onnx","bytes":620393530,"sha256":"dc79684b14c9d5647bf3e7870f388837ac4b8d6708ea3ead82a37a0b39803084","url":""},)"
      R"({"path":"dit.onnx","bytes":2369637,"sha256":"3507f20a076ba7d0a84bfd8ede2739e7fc91a407705b83cc6129db647dd768d3","url":""},)"
      R"({"path":"dit.onnx.data","bytes":1853095936,"sha256":"155c65b2da2ae39fb04884b71451a17a255790d8e67c7198263e8585bba5185e","url":""},)"
      R"({"path":"decoder.onnx","bytes":218677293,"sha256":"325c5970f3947aa395f2011ea8b0e5485632a7b452f159d2de355e888cc88743","url":""}]})";
  auto receipt =
      installation_receipt(builtin_catalogue(), model_download_list(builtin_catalogue(), ModelKind::SmallMusic));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(*receipt, expected);

  // For medium only the start and the last installed entry are pinned.
  auto medium = installation_receipt(builtin_catalogue(), model_download_list(builtin_catalogue(), ModelKind::Medium));
  ASSERT_TRUE(medium);
  EXPECT_TRUE(medium->starts_with(
      R"({"schema":"tamberlin.model-installation/2","source":{"model":"medium","files":[{"path":"tokenizer.json",)"));
  EXPECT_TRUE(medium->ends_with(
      R"({"path":"decoder.onnx.data","bytes":1024759936,"sha256":"a16aa3dada2c6f214d3824b7cb97f09c5e7cd15727ca206e153eefa287bad56e","url":""}]})"));

  // Even with a valid download list, the receipt fails when the descriptor has no files list, and
  // it passes on the installed-list error unchanged.
  auto broken = installation_receipt(with_descriptor("{}"), model_download_list(builtin_catalogue(), ModelKind::SmallMusic));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(), "pipeline files");
}

// A pack record is compact JSON holding the kind object and the files with their URLs. The pack
// identity is the first 16 hex digits of the record's sha256, with no prefix, unlike the pipeline
// identity.
TEST(AudioToolPacks, RecordsByteForByteAndIdentities) {
  const std::string embedding =
      "https://huggingface.co/music-models/music-embedding/resolve/010aa0dcb0dfd27b24f0ad07b4dad63e8f9521cc/"
      "resources/musiccoca/";
  const std::string musiccoca =
      R"({"kind":{"tool":"musiccoca"},"files":[)"
      R"({"path":"audio_preprocessor.tflite","bytes":8729640,"sha256":"656ca4c358451c2b85932e66efcfd2ba62492f4435953d775bfc1d3c08329a30","url":")" +
      embedding + R"(audio_preprocessor.tflite"},)"
      R"({"path":"music_encoder.tflite","bytes":370935584,"sha256":"0d4501af799834e383d904c34ee826c61eb53c69682bf15a981a46c1bb32793a","url":")" +
      embedding + R"(music_encoder.tflite"},)"
      R"({"path":"libLiteRt.dll","bytes":12173824,"sha256":"30fcb695ce8c2d8da5416337b6f4dc4407f04823b331cf6782a4894a82ee2ebb","url":"https://storage.googleapis.com/litert/binaries/2.3.1/windows_x86_64/libLiteRt.dll"}]})";
  const std::string encoder =
      R"({"kind":{"tool":"encoder","model":"small-music"},"files":[)"
      R"({"path":"encoder.onnx","bytes":215532694,"sha256":"87217e0a068f86ec764b0a7257af62457940881c34b2db10785f74c2c1d558da","url":"https://huggingface.co/music-models/text-to-music-optimized/resolve/08b17423649b5714b22eab20f96bf00751f2358a/onnx/same-s/enc_bf16.onnx?download=true"}]})";

  struct Row {
    AudioToolKind kind;
    const std::string& record;
  } rows[] = {{AudioToolKind::MusicCoCa, musiccoca}, {AudioToolKind::EncoderSmallMusic, encoder}};
  for (const Row& row : rows) {
    auto pack = audio_tool_files(builtin_catalogue(), row.kind);
    ASSERT_TRUE(pack);
    // write_audio_tool_pack and audio_tool_install_record must yield the same text.
    EXPECT_EQ(write_audio_tool_pack(*pack), row.record);
    auto record = audio_tool_install_record(*pack);
    ASSERT_TRUE(record);
    EXPECT_EQ(*record, row.record);
    EXPECT_EQ(audio_tool_identity(*pack), sha256_hex(row.record).substr(0, 16));
  }
  // Files without a platform rule stand in the pack folder as listed.
  EXPECT_EQ(audio_tool_pack_files(builtin_catalogue(), AudioToolKind::EncoderSmallMusic),
            audio_tool_files(builtin_catalogue(), AudioToolKind::EncoderSmallMusic));
  // Both calls must fail with the same text.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto medium = audio_tool_pack_files(builtin_catalogue(), AudioToolKind::EncoderMedium);
    ASSERT_FALSE(medium);
    EXPECT_EQ(medium.error().to_string(), "Full encoder derivation is not verified yet");
  }
  // Encoder kinds carry their model and MusicCoCa carries only the tool, and both writers must
  // agree on this.
  const std::pair<AudioToolKind, const char*> kinds[] = {
      {AudioToolKind::EncoderSmallMusic, R"({"tool":"encoder","model":"small-music"})"},
      {AudioToolKind::EncoderMedium, R"({"tool":"encoder","model":"medium"})"},
      {AudioToolKind::MusicCoCa, R"({"tool":"musiccoca"})"},
  };
  for (const auto& [kind, text] : kinds) {
    EXPECT_EQ(write_audio_tool_kind(kind), text);
    EXPECT_EQ(json::to_compact(audio_tool_kind_value(kind)), text);
  }
  EXPECT_EQ(encoder_tool(ModelKind::Medium), AudioToolKind::EncoderMedium);

  // The URLs are part of the record: another host is another pack.
  auto pack = audio_tool_files(builtin_catalogue(), AudioToolKind::MusicCoCa);
  ASSERT_TRUE(pack);
  AudioToolPack moved = *pack;
  moved.files[2].url.replace(8, kLiteRtHost.size(), "example.org");
  EXPECT_NE(audio_tool_identity(moved), audio_tool_identity(*pack));
}

// platform_file maps a listed runtime file to its .so counterpart. A pinned mapping replaces bytes
// and sha256 with the table's values. The LiteRT mapping is not pinned and sets engine_copy.
// DirectML.dll has no counterpart and yields an empty result. Model files pass through with the
// bytes and hash handed in.
TEST(PlatformFiles, RuntimeTableMapsWindowsFiles) {
  const Catalogue& c = builtin_catalogue();
  auto ort = platform_file(c, "runtime/onnxruntime.dll", 21659280, "3cff");
  ASSERT_TRUE(ort);
  EXPECT_EQ(ort->path, "runtime/libonnxruntime.so");
  EXPECT_TRUE(ort->pinned);
  EXPECT_EQ(ort->bytes, 28497752u);
  EXPECT_EQ(ort->sha256, "5715f06d8992ca8eeeddcce43df3a7d38f97d537052126f558e912cb312460ca");
  EXPECT_FALSE(platform_file(c, "runtime/DirectML.dll", 18700224, "257c"));
  auto litert = platform_file(c, "libLiteRt.dll", 12173824, "30fc");
  ASSERT_TRUE(litert);
  EXPECT_EQ(litert->path, "libLiteRt.so");
  EXPECT_FALSE(litert->pinned);
  EXPECT_EQ(litert->engine_copy, "libLiteRt.so");
  auto model = platform_file(c, "models/t5.onnx", 7, "abc");
  ASSERT_TRUE(model);
  EXPECT_EQ(model->path, "models/t5.onnx");
  EXPECT_EQ(model->bytes, 7u);
  EXPECT_EQ(model->sha256, "abc");
}

// A hand-built catalogue shows that results come from the catalogue passed in: index 1 feeds
// Medium's identity and index 0 feeds SmallMusic's files. The expected file has 3 bytes and the
// sha256 of "aaa", with the models/ prefix stripped.
TEST(TestCatalogue, IdentitiesFollowTheCatalogueHandedIn) {
  Catalogue c;
  c.descriptors = {descriptor_with(descriptor_entry("models/a.onnx", "aaa", true)),
                   descriptor_with(descriptor_entry("models/b.onnx", "bb", true))};
  EXPECT_EQ(pipeline_identity(c, ModelKind::Medium), "winhybrid_" + sha256_hex(c.descriptors[1]).substr(0, 16));
  auto files = pipeline_installed_files(c, ModelKind::SmallMusic);
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<PackFile>{{"a.onnx", 3, sha256_hex("aaa"), ""}}));
}

}  // namespace
}  // namespace tamberlin
