/*
 * Checks the configuration built into the program, as app_context returns it, and two helpers
 * beside it. The expected values are mostly written out here, so changing a built-in one means
 * changing the test too. The update key is taken apart byte by byte and then given to the real
 * parser. on_context_thread has to run its body on a separate thread with a large stack or report
 * why it could not.
 */
#include "lib/config.hpp"
#include "lib/error_text.hpp"
#include "lib/minisign.hpp"
#include "lib/ports.hpp"

#include "common/base64.hpp"
#include "common/product.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

namespace lumetra::desktop_lib {
namespace {

TEST(AppContext, HoldsTheBuiltInConfiguration) {
  const AppContext context = app_context(k_release_identifier);
  EXPECT_EQ(context.settings.product_name, "Lumetra MCP");
  EXPECT_EQ(context.settings.version, product::k_version);
  // The package version is a parsed value, so this also shows that k_version survives parsing and
  // printing unchanged.
  EXPECT_EQ(context.package.version.to_string(), product::k_version);
  EXPECT_EQ(context.package.package_name, "desktop");
  EXPECT_EQ(context.package.description, "Lumetra MCP desktop shell");
  EXPECT_THAT(context.settings.deep_link_schemes, ::testing::ElementsAre("lumetra"));
  ASSERT_EQ(context.settings.update_endpoints.size(), 1u);
  EXPECT_TRUE(context.settings.update_endpoints[0].ends_with("/installers/latest/latest.json"));
  EXPECT_THAT(context.settings.external_bin, ::testing::ElementsAre("binaries/lumetra-mcp"));
  EXPECT_EQ(context.settings.install_mode, "passive");
  EXPECT_EQ(context.default_window_icon.width, 32u);
  // 32 by 32 pixels of four bytes each: 32 * 32 * 4 = 4096.
  EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);
  // Straight alpha: somewhere the icon is fully opaque and somewhere fully transparent.
  bool opaque = false;
  bool clear = false;
  // Alpha is the fourth byte of a pixel, hence the start at 3 and the step of 4.
  for (std::size_t i = 3; i < 4096; i += 4) {
    opaque = opaque || context.default_window_icon.rgba[i] == 255;
    clear = clear || context.default_window_icon.rgba[i] == 0;
  }
  EXPECT_TRUE(opaque && clear);
  ASSERT_EQ(context.page_scripts.size(), 5u);
  EXPECT_NE(context.page_scripts[0].source.find("window.__LUMETRA__ = {"), std::string_view::npos);
  // The order counts: script 0 sets window.__LUMETRA__, and the four after it each contain a test
  // for a missing api.
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_NE(context.page_scripts[i].source.find("if (!api)"), std::string_view::npos) << i;
  }
  EXPECT_EQ(context.authority->tables().allowed.size(), 97u);
  // A command outside the tables is refused even on the program's own page.
  EXPECT_FALSE(
      context.authority->admit_page_call("greet", "main", "main", "qrc:/frontend/index.html"));
}

// The update key: Base64 of 114 bytes (152 characters, no fill), two lines each ended by a
// line feed: a 56-character untrusted comment that names the key id in 16 uppercase hex
// digits, most significant first, then the 56-character Base64 key line of 42 bytes.
TEST(AppContext, UpdateKeyHasItsTwoLineForm) {
  const std::string_view pubkey = app_context(k_release_identifier).settings.update_pubkey;
  EXPECT_EQ(pubkey.size(), 152u);
  EXPECT_EQ(pubkey.find('='), std::string_view::npos);
  const auto text = base64::decode(pubkey);
  ASSERT_TRUE(text) << text.error().display();
  ASSERT_EQ(text->size(), 114u);
  // Bytes 0 to 55 are the comment, 56 a line feed, 57 to 112 the key line and 113 the last line
  // feed.
  const std::string comment = text->substr(0, 56);
  const std::string key_line = text->substr(57, 56);
  EXPECT_EQ((*text)[56], '\n');
  EXPECT_EQ(text->back(), '\n');
  EXPECT_TRUE(comment.starts_with("untrusted comment: ")) << comment;
  const auto key = base64::decode(key_line);
  ASSERT_TRUE(key) << key.error().display();
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ(key->substr(0, 2), "Ed");
  std::string key_id;
  // The 42 bytes are two letters, eight bytes of key id and 32 of public key. The id is stored
  // least significant byte first, so it is read from byte 9 down to 2.
  for (int i = 9; i >= 2; --i) {
    // The cast keeps a byte of 0x80 or more from being printed as a negative number where char is
    // signed.
    key_id +=
        fmt::format("{:02X}", static_cast<unsigned char>((*key)[static_cast<std::size_t>(i)]));
  }
  EXPECT_TRUE(comment.ends_with(" " + key_id)) << comment;
  EXPECT_TRUE(minisign::parse_public_key_base64(pubkey));
}

TEST(AppContext, ContextThreadHasItsOwnStackOrSaysWhyNot) {
  std::size_t stack = 0;
  std::thread::id ran_on;
  // The locals are read after the call without a lock, so on_context_thread must not return before
  // its body has finished.
  ASSERT_TRUE(on_context_thread([&] {
    pthread_attr_t attributes;
    // Asks for the stack the running thread really has. If that fails, stack stays 0 and the size
    // check below fails.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      (void)pthread_attr_getstacksize(&attributes, &stack);
      pthread_attr_destroy(&attributes);
    }
    ran_on = std::this_thread::get_id();
  }));
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_GE(stack, CONTEXT_THREAD_STACK_BYTES);

  // A stack larger than the address space cannot be had: the body does not run.
  bool ran = false;
  // 2^50 bytes are 2^30 = 1073741824 MiB, the figure in the expected message.
  const auto refused = on_context_thread([&] { ran = true; }, std::size_t{1} << 50);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(ran);
  EXPECT_THAT(error_text(refused.error()),
              ::testing::MatchesRegex("unable to create thread with 1073741824MiB stack: "
                                      ".+ \\(os error [0-9]+\\)"));
}

// The match is exact: another letter case, a blank at either end, a longer name or one without
// .local does not count.
TEST(AppContext, LocalTestBuildIsTheExactLocalIdentifier) {
  EXPECT_TRUE(is_local_test_build("dev.lumetra.mcp.local"));
  for (const char* id : {"dev.lumetra.mcp", "Dev.Lumetra.Mcp.Local", "dev.lumetra.mcp.local ",
                         " dev.lumetra.mcp.local", "dev.lumetra.mcp.localx", ""}) {
    EXPECT_FALSE(is_local_test_build(id)) << id;
  }
}

} // namespace
} // namespace lumetra::desktop_lib
