/*
 * Converts a Catalogue to pretty-printed JSON and back, and writes that JSON to a file whose path
 * is handed back as an environment entry. The JSON always holds two descriptors, two download
 * lists, three tool lists (each null when absent) and any number of platform file rules.
 * catalogue_from_json expects exactly that shape, so text written by catalogue_to_json reads back
 * into the same lists. write_catalogue_file is the usual entry point and serialises through
 * catalogue_to_json.
 */
#include "tests/support/catalogue_file.h"

#include <fstream>

#include "core/json/json.h"

namespace tamberlin::testing {
namespace {

// Keeps the order of the pins, turning each PackFile into a JSON value through pack_file_to_value.
json::Value files_to_json(const std::vector<PackFile>& files) {
  json::Value list = json::Value::array();
  for (const PackFile& f : files) list.push(pack_file_to_value(f));
  return list;
}

// Every entry needs "path", "bytes", "sha256" and "url"; one missing key fails the whole list, and
// no partial list is returned. The byte count is read from the value's text with std::stoull.
Result<std::vector<PackFile>> files_from_json(const json::Value& list) {
  if (!list.is_array()) return fail("catalogue file list is not an array");
  std::vector<PackFile> files;
  for (const json::Value& item : list.items()) {
    const json::Value* path = item.find("path");
    const json::Value* bytes = item.find("bytes");
    const json::Value* sha = item.find("sha256");
    const json::Value* url = item.find("url");
    if (!path || !bytes || !sha || !url) return fail("catalogue file entry is incomplete");
    files.push_back(PackFile{path->text(), std::stoull(bytes->text()), sha->text(), url->text()});
  }
  return files;
}

}  // namespace

std::string catalogue_to_json(const Catalogue& catalogue) {
  json::Value root = json::Value::object();
  // set returns a reference to the member now stored in root, so the pushes below fill root's own
  // array rather than a copy.
  json::Value& descriptors = root.set("descriptors", json::Value::array());
  for (const std::string& d : catalogue.descriptors) descriptors.push(json::Value::string(d));
  json::Value& downloads = root.set("download_lists", json::Value::array());
  for (const auto& list : catalogue.download_lists) downloads.push(files_to_json(list));
  json::Value& tools = root.set("tool_files", json::Value::array());
  // An absent tool list is written as null, not skipped, so each list keeps its index;
  // catalogue_from_json reads the three places by position.
  for (const auto& list : catalogue.tool_files) tools.push(list ? files_to_json(*list) : json::Value::null());
  json::Value& rules = root.set("platform_files", json::Value::array());
  for (const PlatformFileRule& rule : catalogue.platform_files) {
    json::Value r = json::Value::object();
    r.set("listed_path", json::Value::string(rule.listed_path));
    r.set("platform_path", json::Value::string(rule.platform_path));
    // A rule without a byte count is written as null; the reader leaves the optional empty when it
    // sees null.
    r.set("bytes", rule.bytes ? json::Value::unsigned_integer(*rule.bytes) : json::Value::null());
    r.set("sha256", json::Value::string(rule.sha256));
    r.set("engine_copy", json::Value::string(rule.engine_copy));
    rules.push(std::move(r));
  }
  return json::to_pretty(root);
}

// Reads text from catalogue_to_json; a parse failure returns the parser's own error.
Result<Catalogue> catalogue_from_json(const std::string& text) {
  auto root = json::parse(text);
  if (!root) return fail(root.error());
  Catalogue catalogue;
  const json::Value* descriptors = root->find("descriptors");
  const json::Value* downloads = root->find("download_lists");
  const json::Value* tools = root->find("tool_files");
  const json::Value* rules = root->find("platform_files");
  // The descriptor and download counts must be exactly 2 and the tool count exactly 3, matching
  // the fixed lists filled below; "platform_files" may hold any number of rules, including none.
  if (!descriptors || descriptors->items().size() != 2 || !downloads || downloads->items().size() != 2 ||
      !tools || tools->items().size() != 3 || !rules)
    return fail("catalogue file is incomplete");
  for (size_t i = 0; i < 2; ++i) {
    catalogue.descriptors[i] = descriptors->items()[i].text();
    auto files = files_from_json(downloads->items()[i]);
    if (!files) return fail(files.error());
    catalogue.download_lists[i] = std::move(*files);
  }
  for (size_t i = 0; i < 3; ++i) {
    // A null entry leaves that tool list in its default state, the same state catalogue_to_json
    // writes as null.
    if (tools->items()[i].is_null()) continue;
    auto files = files_from_json(tools->items()[i]);
    if (!files) return fail(files.error());
    catalogue.tool_files[i] = std::move(*files);
  }
  for (const json::Value& r : rules->items()) {
    PlatformFileRule rule;
    rule.listed_path = r.find("listed_path")->text();
    rule.platform_path = r.find("platform_path")->text();
    if (!r.find("bytes")->is_null()) rule.bytes = std::stoull(r.find("bytes")->text());
    rule.sha256 = r.find("sha256")->text();
    // "engine_copy" is the only rule key that may be missing; without it the rule keeps its
    // default value.
    if (const json::Value* copy = r.find("engine_copy")) rule.engine_copy = copy->text();
    catalogue.platform_files.push_back(std::move(rule));
  }
  return catalogue;
}

std::string write_catalogue_file(const Catalogue& catalogue, const std::filesystem::path& path) {
  // The file is truncated and written in one statement, and the stream's state is not checked.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << catalogue_to_json(catalogue);
  // Returns a "NAME=value" entry, ready to add to a child process's environment so it reads this
  // file.
  return "TAMBERLIN_TEST_CATALOGUE=" + path.string();
}

}  // namespace tamberlin::testing
