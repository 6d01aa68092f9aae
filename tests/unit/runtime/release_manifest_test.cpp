/*
 * Feeds variants of one signed release manifest to the three verifying entry points and compares
 * the outcome with one expected error text, or with success where a case gives none. A case alters
 * the manifest fields, the JSON, the bytes before or after signing, the signature or the trust
 * input. An edit made before signing is covered by the signature and so reaches the JSON and field
 * checks; one made after signing stops at the signature. Cases with two faults pin the order of
 * the checks: pinned key before signature length, signature before JSON, schema version before
 * product. A second test reads back the values of an unaltered manifest.
 */
#include "runtime/release_manifest.hpp"

#include "common/base64.hpp"
#include "unit/runtime/manifest_cases.hpp"

#include <gtest/gtest.h>

#include <string>

namespace lumetra::runtime {
namespace {

using namespace manifest_cases;

// Steps that every path shares: the signature first, then the document as a whole.
const Case k_whole_manifest_cases[] = {
    {.name = "the good manifest"},
    {.name = "pinned key with white space around it",
     .trust = [](ManifestTrust& t) { t.pinned_public_key = " \t" + t.pinned_public_key + "\n"; },
     // The self-declared key is compared with the text as the trust input holds it.
     .error = "release manifest self-declared key does not match the pinned key"},
    {.name = "pinned key with white space and no self-declared key",
     .manifest_spec = [](ManifestFields& s) { s.public_key.reset(); },
     .trust = [](ManifestTrust& t) { t.pinned_public_key = " " + t.pinned_public_key + "\n"; }},
    {.name = "pinned key not base64",
     .trust = [](ManifestTrust& t) { t.pinned_public_key = "not-base64!"; },
     .error =
         "pinned manifest public key is not valid base64: base64 length 11 is not a multiple of 4"},
    {.name = "pinned key in the URL-safe alphabet",
     .trust =
         [](ManifestTrust& t) {
           // Still 44 characters with padding, so the length check passes and the decoder reaches
           // the underscore. Counting from 0 it stands at offset 13, the offset the error names.
           // The strict decoder takes only the standard alphabet, where a slash stands in that
           // place.
           t.pinned_public_key = "11qYAYKxCrfVS_7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
         },
     .error =
         "pinned manifest public key is not valid base64: invalid base64 character at offset 13"},
    {.name = "pinned key with non-zero trailing bits",
     .trust =
         [](ManifestTrust& t) {
           // Thirty-two bytes are 256 bits, but 43 base64 characters carry 258, so the last
           // character has two spare bits that must be zero. The character "o" has value 40,
           // ending in 00; "p" has value 41, ending in 01. It is the character at offset 42, just
           // before the padding, and a lax decoder would read both spellings as the same key.
           t.pinned_public_key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURp=";
         },
     .error = "pinned manifest public key is not valid base64: base64 has non-zero trailing bits "
              "at offset 42"},
    {.name = "pinned key without padding",
     .trust =
         [](ManifestTrust& t) {
           // Dropping the "=" leaves 43 characters, and 43 modulo 4 is 3. The length rule rejects
           // the text before its characters are looked at, so the error carries no offset.
           t.pinned_public_key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo";
         },
     .error =
         "pinned manifest public key is not valid base64: base64 length 43 is not a multiple of 4"},
    {.name = "pinned key of 31 bytes",
     .trust = [](ManifestTrust& t) { t.pinned_public_key = base64::encode(std::string(31, 'k')); },
     .error = "pinned manifest public key is not 32 bytes"},
    {.name = "pinned key of 33 bytes",
     .trust = [](ManifestTrust& t) { t.pinned_public_key = base64::encode(std::string(33, 'k')); },
     .error = "pinned manifest public key is not 32 bytes"},
    {.name = "pinned key that is no curve point",
     .trust =
         [](ManifestTrust& t) {
           // One byte plus 31 zero bytes makes exactly 32, so this key gets past the size check
           // and fails only when it is used as a curve point. The zeros come from the count
           // constructor of std::string; written inside a plain string literal they would end the
           // text early.
           t.pinned_public_key = base64::encode(std::string("\x02") + std::string(31, '\0'));
         },
     .error = "pinned manifest public key is invalid"},
    {.name = "pinned key checked before the signature length",
     .signature = [](std::string& s) { s.clear(); },
     .trust = [](ManifestTrust& t) { t.pinned_public_key = base64::encode(std::string(31, 'k')); },
     .error = "pinned manifest public key is not 32 bytes"},
    {.name = "signature of 63 bytes",
     .signature = [](std::string& s) { s.pop_back(); },
     .error = "manifest signature is not 64 bytes"},
    {.name = "signature of 65 bytes",
     .signature = [](std::string& s) { s.push_back('\0'); },
     .error = "manifest signature is not 64 bytes"},
    {.name = "empty signature",
     .signature = [](std::string& s) { s.clear(); },
     .error = "manifest signature is not 64 bytes"},
    {.name = "signature with one bit changed",
     .signature = [](std::string& s) { s[20] = static_cast<char>(s[20] ^ 0x10); },
     .error = "manifest signature verification failed"},
    {.name = "another valid key pinned",
     .trust = [](ManifestTrust& t) { t.pinned_public_key = k_other_key; },
     .error = "manifest signature verification failed"},
    {.name = "one byte changed after signing",
     .hooks = {.after_signing = replace("\"sequence\": 7", "\"sequence\": 8")},
     .error = "manifest signature verification failed"},
    {.name = "trailing space added after signing",
     .hooks = {.after_signing = [](std::string& b) { b += " "; }},
     .error = "manifest signature verification failed"},
    {.name = "line end removed after signing",
     .hooks = {.after_signing = [](std::string& b) { b.pop_back(); }},
     .error = "manifest signature verification failed"},
    {.name = "equivalent JSON with other line ends",
     .hooks = {.after_signing = replace(",\n", ",\r\n")},
     .error = "manifest signature verification failed"},
    {.name = "signature checked before the JSON is read",
     .hooks = {.after_signing = [](std::string& b) { b = "{ not json"; }},
     .error = "manifest signature verification failed"},
    {.name = "signed text that is not JSON",
     .hooks = {.before_signing = [](std::string& b) { b = "{ not json"; }},
     .error = "release manifest is not valid JSON: syntax error while parsing object key - invalid "
              "literal; "
              "expected string literal at line 1 column 4"},
    {.name = "signed text after the object",
     .hooks = {.before_signing = [](std::string& b) { b += "{}"; }},
     .error = "release manifest is not valid JSON: trailing characters at line 35 column 1"},
    {.name = "white space around the object",
     .hooks = {.before_signing = [](std::string& b) { b = " \r\n\t" + b + "\n\n "; }}},
    {.name = "missing latest",
     .json = [](Json& d) { d.erase("latest"); },
     .error = "release manifest is not valid JSON: missing field `latest` at line 33 column 1"},
    {.name = "missing artifact size",
     .json = [](Json& d) { json_entry(d)["base"].erase("size"); },
     .error = "release manifest is not valid JSON: missing field `size` at line 21 column 7"},
    {.name = "public key absent", .manifest_spec = [](ManifestFields& s) { s.public_key.reset(); }},
    {.name = "public key null", .json = [](Json& d) { d["public_key"] = nullptr; }},
    {.name = "unknown keys at every level",
     .json =
         [](Json& d) {
           // This member and the next two are accepted by themselves, as the following case shows
           // with the same three additions and no expected error. They stand here to show that the
           // failure comes from the fourth one alone.
           d["comment"] = {{"any", {1, 2.5, -3, "x"}}};
           json_entry(d)["extra"] = true;
           json_entry(d)["base"]["mirror"] = "https://elsewhere.example.org/";
           // Platform names are free keys of a map rather than unknown members, so the value under
           // a platform that this test does not run on is still read as an artifact entry. A
           // string in that place makes the whole manifest invalid.
           d["artifacts"]["windows-x86_64.exe"] = "not even an object";
         },
     .error = "release manifest is not valid JSON: invalid type: string \"not even an object\", "
              "expected "
              "struct PlatformArtifacts at line 35 column 46"},
    {.name = "unknown keys inside known objects",
     .json =
         [](Json& d) {
           // Covers an unknown member at three depths: the document, the platform entry and the
           // artifact. Unknown members pass whatever type they hold, which lets a newer manifest
           // add fields without breaking this reader.
           d["comment"] = {{"any", {1, 2.5, -3, "x"}}};
           json_entry(d)["extra"] = true;
           json_entry(d)["base"]["mirror"] = "https://elsewhere.example.org/";
         }},
    {.name = "duplicate top-level member",
     .hooks = {.before_signing =
                   replace("\"product\": \"lumetra-mcp\",",
                           "\"product\": \"lumetra-mcp\", \"product\": \"lumetra-mcp\",")},
     .error = "release manifest is not valid JSON: duplicate field `product` at line 3 column 37"},
    {.name = "duplicate member inside an artifact",
     .hooks = {.before_signing = replace("\"size\": 22", "\"size\": 22, \"size\": 1")},
     .error = "release manifest is not valid JSON: duplicate field `size` at line 21 column 26"},
    {.name = "duplicate member in a part that is otherwise ignored",
     .json =
         [](Json& d) {
           // The member is added to the JSON first and duplicated afterwards in the serialized
           // text, because a JSON object in memory cannot hold the same key twice. The replacement
           // looks for the exact text of this member, so the name and value here must agree with
           // it.
           d["comment"] = {{"note", 1}};
         },
     .hooks = {.before_signing = replace("\"note\": 1", "\"note\": 1, \"note\": 2")},
     .error = "release manifest is not valid JSON: duplicate field `note` at line 35 column 21"},
    {.name = "schema version as text",
     .json = [](Json& d) { d["schema_version"] = "2"; },
     .error = "release manifest is not valid JSON: invalid type: string \"2\", expected u32 at "
              "line 2 column 23"},
    {.name = "schema version beyond 32 bits",
     .json = [](Json& d) { d["schema_version"] = 4294967298ULL; },
     .error = "release manifest is not valid JSON: invalid value: integer `4294967298`, expected "
              "u32 at line 2 "
              "column 30"},
    {.name = "negative sequence",
     .json = [](Json& d) { d["sequence"] = -1; },
     .error = "release manifest is not valid JSON: invalid value: integer `-1`, expected u64 at "
              "line 6 column 16"},
    {.name = "fractional size",
     .json = [](Json& d) { json_entry(d)["base"]["size"] = 1.5; },
     .error = "release manifest is not valid JSON: invalid type: floating point `1.5`, expected "
              "u64 at line 21 "
              "column 19"},
    {.name = "size beyond 64 bits",
     .hooks = {.before_signing = replace("\"size\": 22", "\"size\": 18446744073709551616")},
     .error = "release manifest is not valid JSON: invalid value: integer `18446744073709551616`, "
              "expected u64 "
              "at line 21 column 36"},
    {.name = "restart_safe as a number",
     .json = [](Json& d) { d["restart_safe"] = 1; },
     .error = "release manifest is not valid JSON: invalid type: integer `1`, expected a boolean "
              "at line 10 "
              "column 19"},
    {.name = "schema version 1",
     .manifest_spec = [](ManifestFields& s) { s.schema_version = 1; },
     .error = "unsupported release manifest schema 1; expected 2"},
    {.name = "schema version 3",
     .manifest_spec = [](ManifestFields& s) { s.schema_version = 3; },
     .error = "unsupported release manifest schema 3; expected 2"},
    {.name = "schema checked before product",
     .manifest_spec =
         [](ManifestFields& s) {
           // Both fields are wrong on purpose. The expected error speaks of schema 0 only, which
           // proves that the schema version is judged before a field whose meaning could depend on
           // it.
           s.schema_version = 0;
           s.product = "other";
         },
     .error = "unsupported release manifest schema 0; expected 2"},
    {.name = "other product",
     .manifest_spec = [](ManifestFields& s) { s.product = "lumetra-mcp-beta"; },
     .error = "release manifest product does not match this launcher"},
    {.name = "product in other letter case",
     .manifest_spec = [](ManifestFields& s) { s.product = "Lumetra-MCP"; },
     .error = "release manifest product does not match this launcher"},
    {.name = "untrusted key id",
     .manifest_spec = [](ManifestFields& s) { s.key_id = "ed25519-0000000000000000"; },
     .error = "release manifest signing key ID is not trusted"},
    {.name = "key id in upper case",
     .manifest_spec =
         [](ManifestFields& s) {
           // Digits and punctuation are unchanged by toupper, so the new ID differs from the
           // trusted one in letter case alone. Its rejection shows that key IDs are compared byte
           // for byte.
           for (char& c : s.key_id) {
             c = static_cast<char>(std::toupper(c));
           }
         },
     .error = "release manifest signing key ID is not trusted"},
    {.name = "self-declared key of another signer",
     .manifest_spec = [](ManifestFields& s) { s.public_key = k_other_key; },
     .error = "release manifest self-declared key does not match the pinned key"},
    {.name = "self-declared key with a trailing space",
     .manifest_spec = [](ManifestFields& s) { *s.public_key += " "; },
     .error = "release manifest self-declared key does not match the pinned key"},
    {.name = "sequence equal to the trusted one",
     .manifest_spec = [](ManifestFields& s) { s.sequence = 5; }},
    {.name = "sequence below the trusted one",
     .manifest_spec = [](ManifestFields& s) { s.sequence = 4; },
     .error = "release manifest sequence 4 is older than trusted sequence 5"},
    {.name = "sequence 0 below a large trusted one",
     .manifest_spec = [](ManifestFields& s) { s.sequence = 0; },
     .trust = [](ManifestTrust& t) { t.trusted_sequence = 18446744073709551615ULL; },
     .error = "release manifest sequence 0 is older than trusted sequence 18446744073709551615"},
    {.name = "sequence below the trusted one with downgrade allowed",
     .manifest_spec = [](ManifestFields& s) { s.sequence = 0; },
     .trust =
         [](ManifestTrust& t) {
           // This is 2^64 - 1, the largest value the field can hold, set against sequence 0. The
           // case before it uses the same two numbers without the flag and is refused, so the flag
           // is the only thing that turns the result around.
           t.trusted_sequence = 18446744073709551615ULL;
           t.allow_downgrade = true;
         }},
    {.name = "largest sequence",
     .manifest_spec = [](ManifestFields& s) { s.sequence = 18446744073709551615ULL; }},
};

TEST(ReleaseManifest, ChecksTheWholeManifestInOrder) {
  // The cases sign their altered manifests at run time, so without a signing tool there is nothing
  // to verify and the test is skipped rather than failed.
  LUMETRA_SKIP_UNLESS_CAN_SIGN();
  // This entry point returns the parsed manifest and goes first, so a broken shared check shows up
  // here before the two paths built on top of it repeat the failure.
  run_cases(k_whole_manifest_cases, release_manifest::verify_and_parse_manifest);
  // The runtime and launcher paths return the same errors unchanged.
  run_cases(k_whole_manifest_cases, release_manifest::verify_signed_manifest);
  // Cases without an expected error must succeed here too, so the good test manifest has to keep
  // an artifact entry that satisfies the launcher path as well as the runtime path.
  run_cases(k_whole_manifest_cases, release_manifest::verify_launcher_artifact);
}

// The table above compares error texts; this test guards the other half, that an accepted manifest
// hands its fields on unchanged.
TEST(ReleaseManifest, ReturnsTheManifestAsSigned) {
  LUMETRA_SKIP_UNLESS_CAN_SIGN();
  const Input input = make_input({.name = "good"});
  // Bytes, signature and trust input come from the same input object, since the signature fits
  // only those exact bytes.
  const auto manifest = release_manifest::verify_and_parse_manifest(
      input.signed_manifest.manifest, input.signed_manifest.signature, input.trust);
  // Has to be an assertion that stops the test, because the lines below read through the result.
  // On failure it prints the reason the manifest was refused.
  ASSERT_TRUE(manifest.has_value()) << manifest.error().display();
  EXPECT_EQ(manifest->schema_version, 2U);
  EXPECT_EQ(manifest->product_release, "1.4.0");
  // Above the trusted sequence 5 that the table's error texts name, so the good manifest is no
  // downgrade. The case that edits a byte after signing searches for this 7 in the text and must
  // change along with it.
  EXPECT_EQ(manifest->sequence, 7U);
  EXPECT_EQ(manifest->public_key, std::string(trust_anchor::k_public_key));
  // Checked first because at() throws on an absent key, which would hide the plain message that
  // this platform has no entry.
  ASSERT_EQ(manifest->artifacts.count(platform_key()), 1U);
  const auto& platform = manifest->artifacts.at(platform_key());
  EXPECT_EQ(platform.base.url, k_runtime_url);
  // The table's duplicate and overflow cases search the manifest text for this size of 22, so
  // changing the test artifact means changing those replacements too.
  EXPECT_EQ(platform.base.size, 22U);
  // The good manifest offers no such artifact, and the parser reports that as an empty optional
  // instead of an entry with blank fields.
  EXPECT_FALSE(platform.base_wuz.has_value());
  EXPECT_EQ(platform.minimum_launcher_version, "");
}

} // namespace
} // namespace lumetra::runtime
