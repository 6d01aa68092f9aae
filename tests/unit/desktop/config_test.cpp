#include "lib/config.hpp"
#include "lib/ports.hpp"

#include "common/base64.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumetra::desktop_lib {
namespace {

TEST(AppContext, HoldsTheBuiltInConfiguration) {
  const AppContext context = app_context(k_release_identifier);
  EXPECT_EQ(context.settings.product_name, "Lumetra MCP");
  EXPECT_EQ(context.settings.version, "4.7.0");
  EXPECT_EQ(context.package.version.to_string(), "4.7.0");
  EXPECT_EQ(context.package.package_name, "desktop");
  EXPECT_EQ(context.package.description, "Lumetra MCP desktop shell");
  EXPECT_THAT(context.settings.deep_link_schemes, ::testing::ElementsAre("lumetra"));
  ASSERT_EQ(context.settings.update_endpoints.size(), 1u);
  EXPECT_TRUE(context.settings.update_endpoints[0].ends_with("/installers/latest/latest.json"));
  EXPECT_THAT(context.settings.external_bin, ::testing::ElementsAre("binaries/lumetra-mcp"));
  EXPECT_EQ(context.settings.install_mode, "passive");
  // The update key is Base64 of a two-line minisign public key text.
  const auto key = base64::decode(context.settings.update_pubkey);
  ASSERT_TRUE(key) << key.error().display();
  EXPECT_TRUE(key->starts_with("untrusted comment: "));
  EXPECT_EQ(std::count(key->begin(), key->end(), '\n'), 2);
  EXPECT_EQ(context.default_window_icon.width, 32u);
  EXPECT_EQ(context.default_window_icon.rgba.size(), 4096u);
  // Straight alpha: somewhere the icon is fully opaque and somewhere fully transparent.
  bool opaque = false;
  bool clear = false;
  for (std::size_t i = 3; i < 4096; i += 4) {
    opaque = opaque || context.default_window_icon.rgba[i] == 255;
    clear = clear || context.default_window_icon.rgba[i] == 0;
  }
  EXPECT_TRUE(opaque && clear);
  ASSERT_EQ(context.page_scripts.size(), 5u);
  EXPECT_NE(context.page_scripts[0].find("window.__LUMETRA__ = {"), std::string_view::npos);
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_NE(context.page_scripts[i].find("if (!api)"), std::string_view::npos) << i;
  }
  EXPECT_EQ(context.authority->tables().allowed.size(), 101u);
  EXPECT_FALSE(
      context.authority->admit_page_call("greet", "main", "main", "qrc:/frontend/index.html"));
}

TEST(AppContext, LocalTestBuildIsTheExactLocalIdentifier) {
  EXPECT_TRUE(is_local_test_build("dev.lumetra.mcp.local"));
  for (const char* id : {"dev.lumetra.mcp", "Dev.Lumetra.Mcp.Local", "dev.lumetra.mcp.local ",
                         " dev.lumetra.mcp.local", "dev.lumetra.mcp.localx", ""}) {
    EXPECT_FALSE(is_local_test_build(id)) << id;
  }
}

} // namespace
} // namespace lumetra::desktop_lib
