/*
 * Checks how raw reads of a child's output turn into lines, and how those lines and the child's
 * end are relayed. Reads go through a splitter's feed, which gives the lines completed so far,
 * then finish gives an unended rest; line_text makes each one printable. The relay tests replace
 * the child with a scripted queue of events and collect what reaches the two sinks. A queue that
 * has run dry plays the part of closed streams.
 */
#include "lib/relay.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace lumetra::desktop_lib {
namespace {

using ::testing::ElementsAre;

struct FramingCase {
  const char* name;
  std::vector<std::string> reads;
  std::vector<std::string> lines; // as relayed texts
};

TEST(LineSplitter, FramingTable) {
  // A buffered line feed takes precedence over a carriage return: "a\rb\n" is one line with the
  // return inside, while "a\rb\r" has no line feed and gives two. Hence a CR LF pair split across
  // reads gives an extra empty line: "a\r" ends "a" at once, and the "\n" that comes next ends a
  // line with nothing in it.
  const std::vector<FramingCase> cases = {
      {"crlf in one read", {"a\r\nb\n"}, {"a", "b"}},
      {"lf", {"one\ntwo\n"}, {"one", "two"}},
      {"lone cr ends lines when no lf is buffered", {"a\rb\r"}, {"a", "b"}},
      {"cr before a later lf stays in the line", {"a\rb\n"}, {"a\rb"}},
      {"crlf split across reads", {"a\r", "\nb\n"}, {"a", "", "b"}},
      {"line split across reads", {"hel", "lo\n"}, {"hello"}},
      {"last line without ending", {"x\ny"}, {"x", "y"}},
      {"empty lines", {"\n\n"}, {"", ""}},
      {"invalid utf-8", {"caf\xE9\n\xC3\xA9\n"}, {"caf\xEF\xBF\xBD", "\xC3\xA9"}},
      {"nothing", {}, {}},
  };
  for (const FramingCase& c : cases) {
    LineSplitter splitter;
    std::vector<std::string> texts;
    for (const std::string& read : c.reads) {
      // One read can complete no line, one or several, so the texts are gathered over all reads
      // before the comparison.
      for (const std::string& line : splitter.feed(read)) {
        texts.push_back(line_text(line));
      }
    }
    // Only a rest without a line end comes from here, such as "y" of "x\ny"; when nothing is left
    // there is no line, not an empty one.
    if (auto last = splitter.finish()) {
      texts.push_back(line_text(*last));
    }
    EXPECT_EQ(texts, c.lines) << c.name;
  }
}

TEST(LineSplitter, ALineOverTheBoundIsCutMarkedAndItsRestDropped) {
  // Ten bytes short of the bound, so 20 more go over it by ten, while two reads of five reach it
  // exactly and only the read after them goes over.
  const std::string big(k_max_line_bytes - 10, 'x');
  const std::string cut = std::string(k_max_line_bytes, 'x') + std::string(k_cut_mark);
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> lines;
  };
  // Once a line is cut, everything up to its line end is dropped, also when that comes in a later
  // read: "tail" vanishes and "after" is whole again.
  const std::vector<Case> cases = {
      {"just under the bound", {big + "\n", "next\n"}, {big, "next"}},
      {"over the bound in one read", {big + std::string(20, 'x') + "\nnext\n"}, {cut, "next"}},
      {"over the bound in small reads, rest in a later read",
       {big, std::string(5, 'x'), std::string(5, 'x'), std::string(100, 'x'), "tail\nafter\n"},
       {cut, "after"}},
      {"a cut line that never ends", {big, std::string(1000, 'x'), "more"}, {cut}},
      {"a line end found after other reads with none",
       {"a", "b", "c\r", "d", "e\n"},
       {"abc", "de"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineSplitter splitter;
    std::vector<std::string> texts;
    for (const std::string& read : c.reads) {
      for (const std::string& line : splitter.feed(read)) {
        texts.push_back(line_text(line));
      }
    }
    if (auto last = splitter.finish()) {
      texts.push_back(line_text(*last));
    }
    EXPECT_EQ(texts, c.lines);
  }
}

TEST(LineSplitter, AHugeLineInSmallReadsKeepsItsMemoryBounded) {
  // 64 MiB without a line end, fed as the reader feeds it: the splitter holds no more than
  // the bound and gives one cut line; the line after it comes whole.
  LineSplitter splitter;
  const std::string chunk(4096, 'y');
  std::size_t lines = 0;
  for (int i = 0; i < 16 * 1024; ++i) {
    lines += splitter.feed(chunk).size();
  }
  // The cut line is given once, and already while the line is still going on; the reads after it
  // add nothing.
  EXPECT_EQ(lines, 1U);
  // The leading line feed only ends the dropped rest, so this read gives one line and not an empty
  // one before it.
  const auto after = splitter.feed("\nnext\n");
  ASSERT_EQ(after.size(), 1U);
  // Lines from feed still carry their line end; the other tests lose it through line_text.
  EXPECT_EQ(after[0], "next\n");
}

// Collects relayed lines as copies, since a string_view need not outlive the call. The sink's
// lambdas hold this object's address, so it must stay in place while the relay runs.
struct Captured {
  std::vector<std::string> out;
  std::vector<std::string> err;
  LineSink sink() {
    return LineSink{[this](std::string_view l) { out.emplace_back(l); },
                    [this](std::string_view l) { err.emplace_back(l); }};
  }
};

// Makes an event source from a fixed list. The queue is shared, so copies of the callable go on
// from the same place, and once it is empty each further call gives nullopt, the sign that no more
// events come.
NextEvent events(std::deque<ChildEvent> queue) {
  auto shared = std::make_shared<std::deque<ChildEvent>>(std::move(queue));
  return [shared]() -> std::optional<ChildEvent> {
    if (shared->empty()) {
      return std::nullopt;
    }
    ChildEvent event = shared->front();
    shared->pop_front();
    return event;
  };
}

using Kind = ChildEvent::Kind;

// Neither the standard output line nor the Error event leaves a trace, and the CR LF becomes a
// single line feed. The termination writes the closing record and ends the relay, so "after" is
// not relayed though it is still queued.
TEST(Relay, ServiceRelaysStderrDropsStdoutAndEndsAtTermination) {
  Captured captured;
  relay_service_output(events({{Kind::Stdout, "✔ running\n", {}, {}},
                               {Kind::Stderr, "… Starting\r\n", {}, {}},
                               {Kind::Error, "read failed", {}, {}},
                               {Kind::Terminated, "", 0, std::nullopt},
                               {Kind::Stderr, "after\n", {}, {}}}),
                       captured.sink());
  EXPECT_TRUE(captured.out.empty());
  EXPECT_THAT(captured.err,
              ElementsAre("[service] … Starting\n",
                          "[service] start finished: ChildExit { code: Some(0), signal: None }\n"));
}

// Here the termination writes no line and does not end the relay: the output queued behind it
// still comes through, and only the end of the events stops it. An empty line is relayed as the
// bare prefix.
TEST(Relay, DashboardRelaysBothStreamsUntilClosed) {
  Captured captured;
  relay_dashboard_output(events({{Kind::Stdout, "a\r\n", {}, {}},
                                 {Kind::Stderr, "lumetra-mcp: dashboard running\n", {}, {}},
                                 {Kind::Terminated, "", 1, std::nullopt},
                                 {Kind::Stdout, "\n", {}, {}}}),
                         captured.sink());
  EXPECT_THAT(captured.out, ElementsAre("[dashboard] a\n", "[dashboard] \n"));
  EXPECT_THAT(captured.err, ElementsAre("[dashboard] lumetra-mcp: dashboard running\n"));
}

TEST(Relay, TerminationRecordShowsASignal) {
  EXPECT_EQ(termination_record({Kind::Terminated, "", std::nullopt, 9}),
            "ChildExit { code: None, signal: Some(9) }");
}

// What the window and our own lines say of a child's end: words, never the record's notation.
TEST(Relay, AnEndReadsAsWords) {
  struct Row {
    std::optional<ChildEvent> termination;
    const char* text;
  };
  // An exit code and a signal get words of their own; without a termination event the text claims
  // no cause.
  const std::vector<Row> rows = {
      {ChildEvent{Kind::Terminated, "", 1, std::nullopt}, "the dashboard ended with exit code 1"},
      {ChildEvent{Kind::Terminated, "", 0, std::nullopt}, "the dashboard ended with exit code 0"},
      {ChildEvent{Kind::Terminated, "", std::nullopt, 9}, "the dashboard was killed by signal 9"},
      {std::nullopt, "the dashboard ended"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(end_text("the dashboard", row.termination), row.text);
  }
}

} // namespace
} // namespace lumetra::desktop_lib
