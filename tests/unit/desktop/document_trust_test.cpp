/*
 * Checks when a loaded page gets its rights. Each request carries a fresh nonce, and the document
 * that comes back must bring the proof of that nonce made with the shared key. DocumentTrust is
 * driven as a browser view would drive it: load_started gives a load number, next_nonce goes out
 * with the request, and document_came or load_failed ends that load. verdict and loading are
 * compared after every step, so a right granted too early or kept too long is seen at once.
 */
#include "lib/document_trust.hpp"

#include "net/page_proof.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumetra::desktop_lib {
namespace {

const std::string k_key(64, 'e');

// Rights belong to one document: a new load takes them away at its start, before anything is known
// about the next page.
TEST(DocumentTrust, OnlyADocumentWithTheProofOfItsNonceHasRightsForItsLife) {
  // One event and the state expected right after it: admitted for verdict, loading for a load
  // still under way.
  struct Step {
    const char* what;
    enum { Start, Nonce, Proved, EarlierProof, Forged, Bare, Fail, Stale, Call } action;
    bool admitted;
    bool loading;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"no document yet", {{"before any load", Step::Nonce, false, false}}},
      {"our document",
       {{"load starts", Step::Start, false, true},
        {"its request goes", Step::Nonce, false, true},
        {"it comes with its proof", Step::Proved, true, false}}},
      {"the request before the load's start",
       {{"its request goes", Step::Nonce, false, false},
        {"load starts", Step::Start, false, true},
        {"it comes with its proof", Step::Proved, true, false}}},
      {"a document without a proof",
       {{"load starts", Step::Start, false, true},
        {"its request goes", Step::Nonce, false, true},
        {"it comes bare", Step::Bare, false, false}}},
      {"a forged proof",
       {{"load starts", Step::Start, false, true},
        {"its request goes", Step::Nonce, false, true},
        {"it comes with a proof under another key", Step::Forged, false, false}}},
      {"the proof of an earlier request",
       {{"load starts", Step::Start, false, true},
        {"a request goes", Step::Nonce, false, true},
        {"another request goes", Step::Nonce, false, true},
        {"it comes with the first one's proof", Step::EarlierProof, false, false}}},
      {"a failed load leaves no rights",
       {{"load starts", Step::Start, false, true},
        {"its request goes", Step::Nonce, false, true},
        {"it comes with its proof", Step::Proved, true, false},
        {"reload starts", Step::Start, false, true},
        {"reload fails", Step::Fail, false, false}}},
      {"a nonce proves one document",
       {{"load starts", Step::Start, false, true},
        {"its request goes", Step::Nonce, false, true},
        {"it comes with its proof", Step::Proved, true, false},
        {"a load without a request starts", Step::Start, false, true},
        {"it comes with the same proof", Step::Proved, false, false}}},
      {"the document of an earlier load changes nothing",
       {{"load starts", Step::Start, false, true},
        {"its request goes", Step::Nonce, false, true},
        {"another load starts", Step::Start, false, true},
        {"the first document comes", Step::Stale, false, true}}},
      // A navigation that begins while a load settles starts no load of its own, and its
      // document comes after that load was reported failed: the page's call has it read.
      {"a document that comes after its load failed",
       {{"load starts", Step::Start, false, true},
        {"its request goes", Step::Nonce, false, true},
        {"a navigation's request goes", Step::Nonce, false, true},
        {"the load is reported failed", Step::Fail, false, false},
        {"the page calls", Step::Call, false, true},
        {"its document is read, with its proof", Step::Proved, true, false},
        {"the page calls again", Step::Call, true, false}}},
      {"another's document that comes after its load failed",
       {{"load starts", Step::Start, false, true},
        {"its request goes", Step::Nonce, false, true},
        {"a navigation's request goes", Step::Nonce, false, true},
        {"the load is reported failed", Step::Fail, false, false},
        {"the page calls", Step::Call, false, true},
        {"its document is read, bare", Step::Bare, false, false},
        {"the page calls again", Step::Call, false, false}}},
      {"a call while a document loads reads nothing",
       {{"load starts", Step::Start, false, true},
        {"its request goes", Step::Nonce, false, true},
        {"the old document calls", Step::Call, false, true},
        {"it comes with its proof", Step::Proved, true, false}}},
      {"a load's end without its start changes nothing to the better",
       {{"a request goes", Step::Nonce, false, false},
        {"a document comes", Step::Proved, false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so no nonce or load number carries over.
    DocumentTrust trust(k_key);
    std::uint64_t load = 0;
    // The first entry is a filler, so the list has a back() before any request has been made.
    std::vector<std::string> nonces{""};
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.what);
      switch (step.action) {
      case Step::Start:
        // Later steps report under this number, which ties a document to the load it belongs to.
        load = trust.load_started();
        break;
      case Step::Nonce:
        nonces.push_back(trust.next_nonce());
        EXPECT_TRUE(net::page_proof::is_token(nonces.back()));
        break;
      case Step::Proved:
        // The proof of the newest nonce, under the current load: the one combination that admits,
        // and only once per nonce.
        trust.document_came(load, net::page_proof::proof_of(k_key, nonces.back()));
        break;
      case Step::EarlierProof:
        // With two requests made the list holds the filler and two nonces, so size() - 2 = 1 picks
        // the first request's. Its proof was right once, but a newer request has replaced it.
        trust.document_came(load, net::page_proof::proof_of(k_key, nonces[nonces.size() - 2]));
        break;
      case Step::Forged:
        // The right nonce under a different key, so the proof has the proper form and still does
        // not match.
        trust.document_came(load, net::page_proof::proof_of(std::string(64, 'f'), nonces.back()));
        break;
      case Step::Bare:
        trust.document_came(load, std::nullopt);
        break;
      case Step::Fail:
        trust.load_failed(load);
        break;
      case Step::Stale:
        // The proof is good here; only the load number is not the current one. The document must
        // be ignored and the current load left waiting.
        trust.document_came(load - 1, net::page_proof::proof_of(k_key, nonces.back()));
        break;
      case Step::Call:
        // A call from the page may reveal a document whose load was never announced. If a request
        // is still unread, a load is started for it, and the next step reports the document under
        // that number. While a load is under way, or once the document has been read, the call
        // leaves the state as it was.
        if (trust.unread_request()) {
          load = trust.load_started();
        }
        break;
      }
      // Checked after each step rather than at the end, since several cases pass through an
      // admitted state on the way to a refused one.
      EXPECT_EQ(trust.verdict().has_value(), step.admitted);
      EXPECT_EQ(trust.loading(), step.loading);
    }
  }
}

// The refusal names its cause, one text for each state: nothing loaded yet, a load under way, and
// a document that came without its proof.
TEST(DocumentTrust, ARefusalSaysWhyAndNoKeyProvesNothing) {
  DocumentTrust trust(k_key);
  EXPECT_EQ(trust.verdict().error().display(),
            "the page was loaded while the dashboard did not answer");
  const std::uint64_t load = trust.load_started();
  EXPECT_EQ(trust.verdict().error().display(), "the page is loading");
  trust.document_came(load, std::nullopt);
  EXPECT_EQ(trust.verdict().error().display(),
            "another program served the page, not the dashboard of this program");

  DocumentTrust keyless("");
  const std::uint64_t keyless_load = keyless.load_started();
  const std::string nonce = keyless.next_nonce();
  // The proof is made with the very key the object holds, for its newest nonce and current load,
  // and is refused all the same: without a key no document gets rights.
  keyless.document_came(keyless_load, net::page_proof::proof_of("", nonce));
  EXPECT_FALSE(keyless.verdict().has_value());
}

} // namespace
} // namespace lumetra::desktop_lib
