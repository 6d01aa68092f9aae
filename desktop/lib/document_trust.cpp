// The verdict on a window's document.

#include "document_trust.hpp"

namespace lumetra::desktop_lib {

namespace {

Status no_document_yet() {
  return fail("the page was loaded while the dashboard did not answer");
}

} // namespace

DocumentTrust::DocumentTrust(Decide decide)
    : m_decide(std::move(decide)), m_current(no_document_yet()) {}

void DocumentTrust::load_started() {
  m_current = fail("the page is loading");
  m_pending = m_decide();
}

void DocumentTrust::load_ended(bool succeeded) {
  if (succeeded && m_pending) {
    m_current = std::move(*m_pending);
  } else {
    m_current = no_document_yet();
  }
  m_pending.reset();
}

Status DocumentTrust::verdict() const {
  return m_current;
}

} // namespace lumetra::desktop_lib
