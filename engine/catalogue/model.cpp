/*
 * Holds the built-in catalogue and the lookups over it. Each music kind has a descriptor text,
 * hashed into its pipeline identity and parsed for the files its installed folder must hold. It
 * also has a download list of what is fetched, which differs from the installed list because
 * preparation turns "source-" files into installed ones. Tool packs have their own file lists, and
 * platform rules map a listed file to the name, size and hash used on this platform. Pack files
 * are rendered as JSON objects for the installation receipt.
 */
#include "engine/catalogue/model.h"

#include <charconv>

#include "engine/catalogue/digest.h"

namespace tamberlin {
namespace {

// The descriptor texts are hashed as they stand: every byte below is part of the
// pipeline identity.
constexpr std::string_view kSmallMusicDescriptor = R"descriptor({
  "decoder_backend": "ORT-CPU-FP32-zero-noise",
  "dit_backend": "DirectML-FP32-compute-over-official-FP16-rounded-weights",
  "engine": "tamberlin-native-hybrid-2",
  "files": [
    {
      "bytes": 21659280,
      "path": "runtime/onnxruntime.dll",
      "sha256": "3cffeff2d7c25b247a814212baab70eb1f37d727335d4c813ed73785df80a794"
    },
    {
      "bytes": 18700224,
      "path": "runtime/DirectML.dll",
      "sha256": "257c75b2f607940c986d0b96d9309a2c897e57ef3192b6c678d707c22d747611"
    },
    {
      "bytes": 34362429,
      "path": "models/tokenizer.json",
      "sha256": "7794135caa3ea73918949c902a781cc61dab674a4b59c17d85931c77c1114cbd"
    },
    {
      "bytes": 620393530,
      "path": "models/t5.onnx",
      "sha256": "dc79684b14c9d5647bf3e7870f388837ac4b8d6708ea3ead82a37a0b39803084"
    },
    {
      "bytes": 2369637,
      "path": "models/dit.onnx",
      "sha256": "3507f20a076ba7d0a84bfd8ede2739e7fc91a407705b83cc6129db647dd768d3"
    },
    {
      "path": "models/dit.onnx.data",
      "bytes": 1853095936,
      "sha256": "155c65b2da2ae39fb04884b71451a17a255790d8e67c7198263e8585bba5185e"
    },
    {
      "bytes": 218677293,
      "path": "models/decoder.onnx",
      "sha256": "325c5970f3947aa395f2011ea8b0e5485632a7b452f159d2de355e888cc88743"
    }
  ],
  "model_revision": "08b17423649b5714b22eab20f96bf00751f2358a",
  "processing": "balanced-even-chunk64-trim16-centrality-owner; baked-int32PCM16-to-i16; trim-exact-44100Hz-stereo; no-LUFS-v1",
  "rng": "seed64-PCG32-ChaCha8-BoxMullerF64-toF32-v1; init=seed, renoise=seed+1, decoder=zeros (deterministic Mac decoder)",
  "sampler": "mac-mlx-logsnr8-f32-pingpong-CFG1-v2",
  "schema": "tamberlin.native-pipeline/1",
  "source": "77e0398c26f7d22d801ec1bb036307e8b231f741",
  "t5_backend": "CPUExecutionProvider",
  "tokenizer": "HF-tokenizer-json-addSpecialTokens-truncate256-pad0",
  "conversion": "streaming native FP16 tensors/types/Casts to FP32; all initializers externalized64KiB; bytewise verified; isolated preparation v3",
  "installation_receipt": "source and installed SHA manifests v2"
}
)descriptor";

// Listed second, matching its index in descriptors. Its files include decoder.onnx.data, which no
// download provides, so check_free_space counts it as derived.
constexpr std::string_view kMediumDescriptor = R"descriptor({
  "conversion": "streaming native FP16 tensors/types/Casts to FP32; promoted decoder tensors externalized in source order; bytewise verified; custom SAME-L CPU differential attention; isolated preparation v3",
  "decoder_backend": "ORT-CPU-FP32-SAME-L-native-differential-SWA-radius17",
  "decoder_noise": "SAME-L deterministic decoder; no RandomNormalLike in official graph",
  "dit_backend": "DirectML-official-FP32-Medium",
  "engine": "tamberlin-native-medium-2",
  "files": [
    {
      "bytes": 21659280,
      "path": "runtime/onnxruntime.dll",
      "sha256": "3cffeff2d7c25b247a814212baab70eb1f37d727335d4c813ed73785df80a794"
    },
    {
      "bytes": 18700224,
      "path": "runtime/DirectML.dll",
      "sha256": "257c75b2f607940c986d0b96d9309a2c897e57ef3192b6c678d707c22d747611"
    },
    {
      "bytes": 34362429,
      "path": "models/tokenizer.json",
      "sha256": "7794135caa3ea73918949c902a781cc61dab674a4b59c17d85931c77c1114cbd"
    },
    {
      "bytes": 620393530,
      "path": "models/t5.onnx",
      "sha256": "dc79684b14c9d5647bf3e7870f388837ac4b8d6708ea3ead82a37a0b39803084"
    },
    {
      "bytes": 3878882,
      "path": "models/dit.onnx",
      "sha256": "369ed7fa4cc0495f221df3c2a030071e82591289a3b249955537cb36a0af172b"
    },
    {
      "bytes": 5813473856,
      "path": "models/dit.onnx.data",
      "sha256": "985989c387dbe10cfad9a67fb3af9ffcff4cfaf6a86fa98fb6f07957dcfafcc7"
    },
    {
      "bytes": 680160710,
      "path": "models/decoder.onnx",
      "sha256": "1b30da7069856dc6a4b296b9ba231dfda7be1b565d3519a71f9fa48e64b6abc3"
    },
    {
      "bytes": 1024759936,
      "path": "models/decoder.onnx.data",
      "sha256": "a16aa3dada2c6f214d3824b7cb97f09c5e7cd15727ca206e153eefa287bad56e"
    }
  ],
  "model_revision": "08b17423649b5714b22eab20f96bf00751f2358a",
  "processing": "balanced-even-chunk64-trim16-centrality-owner; baked-int32PCM16-to-i16; trim-exact-44100Hz-stereo; no-LUFS-v1",
  "rng": "seed64-PCG32-ChaCha8-BoxMullerF64-toF32-v1; init=seed, renoise=seed+1, decoder=zeros (deterministic Mac decoder)",
  "sampler": "mac-mlx-logsnr8-f32-pingpong-CFG1-v2",
  "schema": "tamberlin.native-pipeline/1",
  "source": "77e0398c26f7d22d801ec1bb036307e8b231f741",
  "source_decoder_sha256": "3f76e79f27e5f33161b314d0c89b484d96106646dac594f5eaf4a74bf65a8d26",
  "t5_backend": "CPUExecutionProvider",
  "tokenizer": "HF-tokenizer-json-addSpecialTokens-truncate256-pad0",
  "installation_receipt": "source and installed SHA manifests v2"
}
)descriptor";

// Pinned into the tokenizer's path, so the fetched file matches its listed size and hash.
constexpr std::string_view kSourceCommit = "77e0398c26f7d22d801ec1bb036307e8b231f741";
// Pinned into every embedding file path.
constexpr std::string_view kEmbeddingRevision = "010aa0dcb0dfd27b24f0ad07b4dad63e8f9521cc";

// Plain concatenation: path must start with "/" since nothing is inserted between host and path.
std::string https(std::string_view host, std::string_view path) {
  return "https://" + std::string(host) + std::string(path);
}

// Every repository file resolves at kModelRevision, so one revision covers the repository
// downloads of both kinds.
std::string repository_url(std::string_view repository_path) {
  return https(kModelRepositoryHost, "/music-models/text-to-music-optimized/resolve/" + std::string(kModelRevision) +
                                         "/" + std::string(repository_path));
}

// Both kinds start with the tokenizer and the text encoder. Medium fetches its dit files ready to
// use plus a source decoder, while the other kind fetches source files for both dit and decoder,
// which preparation turns into installed files. Names are flat, matching descriptor paths once
// "models/" is stripped, so derived_file_bytes can compare them.
std::vector<PackFile> builtin_download_list(ModelKind kind) {
  std::vector<PackFile> files;
  files.push_back(new_pack_file(
      "tokenizer.json", 34362429, "7794135caa3ea73918949c902a781cc61dab674a4b59c17d85931c77c1114cbd",
      https(kRawFileHost, "/music-models/text-to-music-source/" + std::string(kSourceCommit) +
                              "/optimized/tensorRT/scripts/tokenizer.json")));
  push_repository_file(files, "t5.onnx", "onnx/t5gemma/encoder.onnx", 620393530,
                       "dc79684b14c9d5647bf3e7870f388837ac4b8d6708ea3ead82a37a0b39803084");
  if (kind == ModelKind::Medium) {
    push_repository_file(files, "dit.onnx", "onnx/sa3-m/dit.onnx", 3878882,
                         "369ed7fa4cc0495f221df3c2a030071e82591289a3b249955537cb36a0af172b");
    push_repository_file(files, "dit.onnx.data", "onnx/sa3-m/dit.onnx.data", 5813473856,
                         "985989c387dbe10cfad9a67fb3af9ffcff4cfaf6a86fa98fb6f07957dcfafcc7");
    push_repository_file(files, "source-decoder.onnx", "onnx/same-l/dec_fp16.onnx", 1192532027,
                         "3f76e79f27e5f33161b314d0c89b484d96106646dac594f5eaf4a74bf65a8d26");
  } else {
    push_repository_file(files, "source-dit.onnx", "onnx/sa3-sm-music/dit_fp16.onnx", 921133617,
                         "86fd5780edfbe1d4e6758ce8db0c184821783bb4754ba99fd778d87bab277731");
    push_repository_file(files, "source-decoder.onnx", "onnx/same-s/dec_bf16.onnx", 218677278,
                         "ba1e92f888e4ad6caef75858a4dff0bd14d24422ffcfd7a7517fc65f56de5f90");
  }
  return files;
}

// Builds the path at kEmbeddingRevision under the fixed resources folder.
std::string embedding_url(std::string_view name) {
  return https(kModelRepositoryHost, "/music-models/music-embedding/resolve/" + std::string(kEmbeddingRevision) +
                                         "/resources/musiccoca/" + std::string(name));
}

// The third file comes from a different host with a fixed path, and a platform rule below maps it.
std::vector<PackFile> builtin_musiccoca_files() {
  return {
      new_pack_file("audio_preprocessor.tflite", 8729640,
                    "656ca4c358451c2b85932e66efcfd2ba62492f4435953d775bfc1d3c08329a30",
                    embedding_url("audio_preprocessor.tflite")),
      new_pack_file("music_encoder.tflite", 370935584,
                    "0d4501af799834e383d904c34ee826c61eb53c69682bf15a981a46c1bb32793a",
                    embedding_url("music_encoder.tflite")),
      new_pack_file("libLiteRt.dll", 12173824, "30fcb695ce8c2d8da5416337b6f4dc4407f04823b331cf6782a4894a82ee2ebb",
                    https(kLiteRtHost, "/litert/binaries/2.3.1/windows_x86_64/libLiteRt.dll")),
  };
}

std::vector<PackFile> builtin_small_music_encoder_files() {
  // A fixed URL, query included; not built from the repository template.
  return {new_pack_file("encoder.onnx", 215532694, "87217e0a068f86ec764b0a7257af62457940881c34b2db10785f74c2c1d558da",
                        https(kModelRepositoryHost,
                              "/music-models/text-to-music-optimized/resolve/"
                              "08b17423649b5714b22eab20f96bf00751f2358a/onnx/same-s/enc_bf16.onnx?download=true"))};
}

// descriptors and download_lists are read by size_t(kind), so their order must follow the
// ModelKind values. tool_files holds three entries, the middle one without a file list.
Catalogue make_builtin_catalogue() {
  Catalogue c;
  c.descriptors = {std::string(kSmallMusicDescriptor), std::string(kMediumDescriptor)};
  c.download_lists = {builtin_download_list(ModelKind::SmallMusic), builtin_download_list(ModelKind::Medium)};
  c.tool_files = {builtin_small_music_encoder_files(), std::nullopt, builtin_musiccoca_files()};
  // Each rule is matched against a listed path by platform_file: an empty platform path drops the
  // file, and a rule without a size leaves it unpinned.
  c.platform_files = {
      {"runtime/onnxruntime.dll", "runtime/libonnxruntime.so", 28497752,
       "5715f06d8992ca8eeeddcce43df3a7d38f97d537052126f558e912cb312460ca"},
      {"runtime/DirectML.dll", "", std::nullopt, ""},
      // Our own LiteRT layer, built beside the engine, stands for the Windows library.
      {"libLiteRt.dll", "libLiteRt.so", std::nullopt, "", "libLiteRt.so"},
  };
  return c;
}

// A JSON number whose text is a plain unsigned decimal integer within 64 bits.
std::optional<uint64_t> unsigned_number(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  const std::string& text = v->text();
  uint64_t out = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || text.front() == '-' ||
      text.front() == '+') {
    return std::nullopt;
  }
  return out;
}

}  // namespace

// Built on the first call; later calls return the same object.
const Catalogue& builtin_catalogue() {
  static const Catalogue catalogue = make_builtin_catalogue();
  return catalogue;
}

// The index is the kind's value, matching the order set in make_builtin_catalogue.
std::string_view pipeline_descriptor(const Catalogue& catalogue, ModelKind kind) {
  return catalogue.descriptors[size_t(kind)];
}

// "winhybrid_" plus the first 16 hex digits of the descriptor's SHA-256, 26 characters in all; any
// byte change in the descriptor yields a new identity.
std::string pipeline_identity(const Catalogue& catalogue, ModelKind kind) {
  return "winhybrid_" + sha256_hex(pipeline_descriptor(catalogue, kind)).substr(0, 16);
}

// An entry outside "models/" is not an error but no file; a model entry without a plain unsigned
// "bytes" or a string "sha256" fails. "models/t5.onnx" becomes "t5.onnx"; url stays empty.
Result<std::optional<PackFile>> descriptor_model_file(const json::Value& entry) {
  constexpr std::string_view kPrefix = "models/";
  const json::Value* path = entry.find("path");
  if (path == nullptr || !path->is_string() || !path->text().starts_with(kPrefix)) return std::nullopt;
  PackFile file;
  file.path = path->text().substr(kPrefix.size());
  std::optional<uint64_t> bytes = unsigned_number(entry.find("bytes"));
  if (!bytes) return fail("bytes");
  file.bytes = *bytes;
  const json::Value* sha = entry.find("sha256");
  if (sha == nullptr || !sha->is_string()) return fail("sha");
  file.sha256 = sha->text();
  return file;
}

// One bad model entry fails the whole list. The built-in descriptors give five files for
// SmallMusic and six for Medium, the runtime entries being skipped.
Result<std::vector<PackFile>> pipeline_installed_files(const Catalogue& catalogue, ModelKind kind) {
  Result<json::Value> descriptor = json::parse(pipeline_descriptor(catalogue, kind));
  if (!descriptor) return fail(descriptor.error());
  const json::Value* files = descriptor->find("files");
  if (files == nullptr || !files->is_array()) return fail("pipeline files");
  std::vector<PackFile> out;
  for (const json::Value& entry : files->items()) {
    Result<std::optional<PackFile>> file = descriptor_model_file(entry);
    if (!file) return fail(file.error());
    if (*file) out.push_back(std::move(**file));
  }
  return out;
}

// Copies the kind's list; the kind is also carried in the pack for the receipt.
ModelPack model_download_list(const Catalogue& catalogue, ModelKind kind) {
  return ModelPack{kind, catalogue.download_lists[size_t(kind)]};
}

PackFile new_pack_file(std::string_view path, uint64_t bytes, std::string_view sha256, std::string_view url) {
  return PackFile{std::string(path), bytes, std::string(sha256), std::string(url)};
}

// name is the path in staging and the pack; repository_path is used only in the URL.
void push_repository_file(std::vector<PackFile>& files, std::string_view name, std::string_view repository_path,
                          uint64_t bytes, std::string_view sha256) {
  files.push_back(new_pack_file(name, bytes, sha256, repository_url(repository_path)));
}

// Members in fixed order: path, bytes, sha256, url; the receipt's bytes depend on it.
json::Value pack_file_to_value(const PackFile& file) {
  json::Value v = json::Value::object();
  v.push_member("path", json::Value::string(file.path));
  v.push_member("bytes", json::Value::unsigned_integer(file.bytes));
  v.push_member("sha256", json::Value::string(file.sha256));
  v.push_member("url", json::Value::string(file.url));
  return v;
}

void put_pack_model_kind(json::Value& object, ModelKind kind) {
  object.push_member("model", json::Value::string(std::string(model_kind_name(kind))));
}

// "model" first, then "files" in list order.
json::Value model_pack_to_value(const ModelPack& pack) {
  json::Value v = json::Value::object();
  put_pack_model_kind(v, pack.model);
  json::Value files = json::Value::array();
  for (const PackFile& file : pack.files) files.push(pack_file_to_value(file));
  v.push_member("files", std::move(files));
  return v;
}

// One file as a compact JSON line.
std::string write_pack_file(const PackFile& file) { return json::to_compact(pack_file_to_value(file)); }

// Records both what was downloaded and what the installed folder holds; installed entries come
// from the descriptor and so carry empty urls. A descriptor parse error fails the receipt.
Result<std::string> installation_receipt(const Catalogue& catalogue, const ModelPack& pack) {
  json::Value receipt = json::Value::object();
  receipt.push_member("schema", json::Value::string("tamberlin.model-installation/2"));
  receipt.push_member("source", model_pack_to_value(pack));
  Result<std::vector<PackFile>> installed = pipeline_installed_files(catalogue, pack.model);
  if (!installed) return fail(installed.error());
  json::Value files = json::Value::array();
  for (const PackFile& file : *installed) files.push(pack_file_to_value(file));
  receipt.push_member("installed_files", std::move(files));
  return json::to_compact(receipt);
}

// The first rule for the listed path decides. An empty platform path returns nothing. A rule
// without bytes gives its platform path with the flag false, size 0 and no hash; otherwise the
// rule's own size and hash are used. A path with no rule comes back unchanged with an empty engine
// copy.
std::optional<PlatformFile> platform_file(const Catalogue& catalogue, std::string_view listed_path,
                                          uint64_t listed_bytes, std::string_view listed_sha256) {
  for (const PlatformFileRule& rule : catalogue.platform_files) {
    if (rule.listed_path != listed_path) continue;
    if (rule.platform_path.empty()) return std::nullopt;
    if (!rule.bytes) return PlatformFile{rule.platform_path, false, 0, "", rule.engine_copy};
    return PlatformFile{rule.platform_path, true, *rule.bytes, rule.sha256, rule.engine_copy};
  }
  return PlatformFile{std::string(listed_path), true, listed_bytes, std::string(listed_sha256), ""};
}

}  // namespace tamberlin
