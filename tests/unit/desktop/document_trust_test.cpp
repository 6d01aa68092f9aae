#include "lib/document_trust.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumetra::desktop_lib {
namespace {

// Who serves the port, as the tests set it; and how often it was asked.
struct Server {
  bool ours = false;
  int asked = 0;
  DocumentTrust::Decide decide() {
    return [this]() -> Status {
      ++asked;
      return ours ? Status{} : fail("another program holds the dashboard port 1");
    };
  }
};

TEST(DocumentTrust, TheVerdictIsTheServerAtTheLoadsStartForTheDocumentsLife) {
  struct Step {
    const char* what;
    enum { Ours, Foreign, Start, Succeed, Fail } action;
    bool admitted;
    bool loading;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"no document yet", {{"before any load", Step::Foreign, false, false}}},
      {"our document",
       {{"ours listens", Step::Ours, false, false},
        {"load starts", Step::Start, false, true},
        {"load ends", Step::Succeed, true, false},
        {"another program takes the port", Step::Foreign, true, false}}},
      {"a foreign document keeps its verdict when ours comes",
       {{"load starts", Step::Start, false, true},
        {"load ends", Step::Succeed, false, false},
        {"ours listens", Step::Ours, false, false}}},
      {"the server at the start decides, not the one at the end",
       {{"load starts", Step::Start, false, true},
        {"ours listens", Step::Ours, false, true},
        {"load ends", Step::Succeed, false, false}}},
      {"a failed load leaves no rights",
       {{"ours listens", Step::Ours, false, false},
        {"load starts", Step::Start, false, true},
        {"load fails", Step::Fail, false, false}}},
      {"a new load takes the old document's rights at once",
       {{"ours listens", Step::Ours, false, false},
        {"first load starts", Step::Start, false, true},
        {"first load ends", Step::Succeed, true, false},
        {"another program takes the port", Step::Foreign, true, false},
        {"reload starts", Step::Start, false, true},
        {"ours listens again", Step::Ours, false, true},
        {"reload ends", Step::Succeed, false, false}}},
      {"a load's end without its start changes nothing to the better",
       {{"ours listens", Step::Ours, false, false}, {"load ends", Step::Succeed, false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    DocumentTrust trust(server.decide());
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.what);
      switch (step.action) {
      case Step::Ours:
        server.ours = true;
        break;
      case Step::Foreign:
        server.ours = false;
        break;
      case Step::Start:
        trust.load_started();
        break;
      case Step::Succeed:
        trust.load_ended(true);
        break;
      case Step::Fail:
        trust.load_ended(false);
        break;
      }
      EXPECT_EQ(trust.verdict().has_value(), step.admitted);
      EXPECT_EQ(trust.loading(), step.loading);
    }
  }
}

TEST(DocumentTrust, CallsAskNothingOfThePortAndARefusalSaysWhy) {
  Server server;
  DocumentTrust trust(server.decide());
  EXPECT_EQ(trust.verdict().error().display(),
            "the page was loaded while the dashboard did not answer");
  trust.load_started();
  EXPECT_EQ(trust.verdict().error().display(), "the page is loading");
  trust.load_ended(true);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(trust.verdict().error().display(), "another program holds the dashboard port 1");
  }
  EXPECT_EQ(server.asked, 1);
}

} // namespace
} // namespace lumetra::desktop_lib
