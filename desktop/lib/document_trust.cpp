// The verdict on a window's document.

#include "document_trust.hpp"

#include "net/page_proof.hpp"

#include <utility>

namespace lumetra::desktop_lib {

namespace {

Status no_document_yet() {
  return fail("the page was loaded while the dashboard did not answer");
}

} // namespace

DocumentTrust::DocumentTrust(std::string key)
    : m_key(std::move(key)), m_current(no_document_yet()) {}

std::string DocumentTrust::next_nonce() {
  // Without a nonce no page can prove itself: a failed generator leaves the window without
  // the shell, never with it.
  m_nonce = net::page_proof::random_hex(net::page_proof::k_nonce_bytes).value_or("");
  return m_nonce;
}

std::uint64_t DocumentTrust::load_started() {
  m_current = fail("the page is loading");
  m_loading = true;
  return ++m_load;
}

void DocumentTrust::load_failed(std::uint64_t load) {
  if (load != m_load || !m_loading) {
    return;
  }
  m_current = no_document_yet();
  m_loading = false;
}

void DocumentTrust::document_came(std::uint64_t load, const std::optional<std::string>& proof) {
  if (load != m_load || !m_loading) {
    return;
  }
  m_loading = false;
  // A nonce proves one document: a later one that comes without a request of its own (from a
  // cache, say) proves nothing with it.
  const std::string nonce = std::exchange(m_nonce, std::string());
  if (proof && net::page_proof::proves(m_key, nonce, *proof)) {
    m_current = {};
  } else {
    m_current = fail("another program served the page, not the dashboard of this program");
  }
}

Status DocumentTrust::verdict() const {
  return m_current;
}

} // namespace lumetra::desktop_lib
