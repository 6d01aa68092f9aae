// Writes manifest.json and manifest.sig of one release, signed with this build's key, for
// tests and for trying the update path by hand. Without --runtime or --launcher the digests
// and sizes are placeholders.
//
//   sign_manifest --out DIR --release 1.4.0 --base-url https://127.0.0.1:8443/lumetra-mcp
//       [--sequence 7] [--runtime FILE] [--launcher FILE] [--wuz]
//       [--minimum-launcher-version 4.7.0]
//       [--set /json/pointer=JSON]... [--remove /json/pointer]...   (before signing)
//       [--replace-before FROM=TO]...                                (bytes, before signing)
//       [--replace-after FROM=TO]... [--append-after TEXT]           (bytes, after signing)
#include "platform/constants.hpp"
#include "support/manifest_signer.hpp"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using lumetra::test::ManifestFields;

// Binary mode keeps the bytes exact, since sizes and digests are taken from them.
std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error("cannot read " + path);
  }
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Splits at the first '=', so the right side may contain more of them but the left side cannot:
// "a=b=c" gives "a" and "b=c". An empty right side is accepted, which makes a replacement delete
// its text.
std::pair<std::string, std::string> split_pair(const std::string& text) {
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos) {
    throw std::runtime_error("expected FROM=TO, got " + text);
  }
  return {text.substr(0, equals), text.substr(equals + 1)};
}

// Applies the replacements in the order given, each to the result of the one before. Text that
// does not occur is passed over silently.
void replace_all(std::string& bytes, const std::vector<std::string>& replacements) {
  for (const std::string& replacement : replacements) {
    const auto [from, to] = split_pair(replacement);
    // An empty text is found at every position, so the loop below would not advance past it
    // properly.
    if (from.empty()) {
      throw std::runtime_error("empty text to replace");
    }
    // The search resumes behind the inserted text, so a replacement that contains its own source
    // still ends: "a=aa" turns "aa" into "aaaa".
    for (std::size_t at = bytes.find(from); at != std::string::npos;
         at = bytes.find(from, at + to.size())) {
      bytes.replace(at, from.size(), to);
    }
  }
}

struct Options {
  std::string out, release, base_url, runtime, launcher, minimum_launcher_version, append_after;
  std::uint64_t sequence = 1;
  bool wuz = false;
  std::vector<std::string> set, remove, replace_before, replace_after;
};

// Works in two stages: typed fields first, then edits on the JSON made from them, so --set and
// --remove have the last word over the other options. Every --set is applied before any --remove,
// whatever their order on the command line.
std::string build_manifest(const Options& options) {
  ManifestFields manifest_spec =
      lumetra::test::release_spec(options.release, options.base_url, options.sequence);
  if (options.wuz) {
    lumetra::test::PlatformSpec& platform = lumetra::test::this_platform(manifest_spec);
    // Starts as a copy of the base artifact; only the URL and path are changed here, and both must
    // name the same location.
    platform.base_wuz = platform.base;
    const std::string name(lumetra::platform::runtime_file_name());
    platform.base_wuz->url = options.base_url + "/base-wuz/" + options.release + "/" + name;
    platform.base_wuz->path = "base-wuz/" + options.release + "/" + name;
  }
  if (!options.runtime.empty()) {
    lumetra::test::set_runtime(manifest_spec, read_bytes(options.runtime));
  }
  if (!options.launcher.empty()) {
    lumetra::test::set_launcher(manifest_spec, read_bytes(options.launcher));
  }
  if (!options.minimum_launcher_version.empty()) {
    manifest_spec.minimum_launcher_version = options.minimum_launcher_version;
  }
  nlohmann::ordered_json document = lumetra::test::to_json(manifest_spec);
  for (const std::string& assignment : options.set) {
    const auto [pointer, value] = split_pair(assignment);
    // The value is parsed as JSON, so a string needs its own quotes and malformed text throws.
    // Indexing by pointer creates object members that do not exist yet, which lets --set add as
    // well as change.
    document[nlohmann::ordered_json::json_pointer(pointer)] = nlohmann::ordered_json::parse(value);
  }
  for (const std::string& pointer : options.remove) {
    const nlohmann::ordered_json::json_pointer path(pointer);
    // Erasing goes through the parent, by key. A key missing from an existing object is ignored,
    // but a parent that is not an object, such as an array, makes the erase throw, and so does the
    // empty pointer, which has no last part.
    document[path.parent_pointer()].erase(path.back());
  }
  return lumetra::test::manifest_text(document);
}

} // namespace

int main(int argc, char** argv) {
  CLI::App app{"Writes a release manifest signed with this build's development key"};
  Options options;
  app.add_option("--out", options.out, "folder for manifest.json and manifest.sig")->required();
  app.add_option("--release", options.release, "release version")->required();
  app.add_option("--base-url", options.base_url, "distribution base URL, no trailing /")
      ->required();
  app.add_option("--sequence", options.sequence, "release sequence");
  app.add_option("--runtime", options.runtime,
                 "file whose size and digest the runtime artifact gets");
  app.add_option("--launcher", options.launcher,
                 "file whose size and digest the launcher artifact gets");
  app.add_flag("--wuz", options.wuz, "add a base_wuz artifact under /base-wuz/<release>/");
  app.add_option("--minimum-launcher-version", options.minimum_launcher_version,
                 "top-level minimum");
  app.add_option("--set", options.set, "POINTER=JSON: set a member before signing");
  app.add_option("--remove", options.remove, "POINTER: remove a member before signing");
  app.add_option("--replace-before", options.replace_before, "FROM=TO in the bytes before signing");
  app.add_option("--replace-after", options.replace_after, "FROM=TO in the bytes after signing");
  app.add_option("--append-after", options.append_after, "text appended after signing");
  // Returns from main by itself on a parse error or a help request, before anything is read or
  // written.
  CLI11_PARSE(app, argc, argv);
  try {
    lumetra::test::SignHooks hooks;
    // These edits are covered by the signature, unlike those in the hook below, which leave bytes
    // that differ from the signed ones.
    hooks.before_signing = [&](std::string& bytes) { replace_all(bytes, options.replace_before); };
    hooks.after_signing = [&](std::string& bytes) {
      replace_all(bytes, options.replace_after);
      // Appended last, so the replacements above do not touch this text.
      bytes += options.append_after;
    };
    // The manifest is built inside the try block, so an unreadable file, a pair without '=' or bad
    // JSON ends with a message and status 1 before the output is written.
    const auto signed_manifest = lumetra::test::sign_manifest(build_manifest(options), hooks);
    lumetra::test::write_signed_manifest(options.out, signed_manifest);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sign_manifest: %s\n", error.what());
    return 1;
  }
  return 0;
}
