#pragma once
// The verdict on the document a window shows. Who answers on the dashboard port can change
// while a load runs (our dashboard ends, another user's server takes the port), so nothing
// that is asked of the port before or after the document came tells who served it. The
// document proves it: the window sends a fresh nonce with each request of a page, and only
// our dashboard child, which holds this start's key, can give a page the proof of that nonce
// (`net::page_proof`). The verdict is decided once, when the document has come, and kept until
// the next load. While a load runs, no document has rights (the old one is on its way out, the
// new one not there yet); a load that ends without a document of ours leaves none.
//
// The web engine reports loads, not documents: a navigation that begins while the last load
// still settles (its error page, say) starts no load of its own, and its document can come
// after that load was reported failed. So a document requested since the last reading is read
// before the page's next call is answered.

#include "common/error.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace lumetra::desktop_lib {

class DocumentTrust {
public:
  // `key`: the key of this start, which only our dashboard child knows.
  explicit DocumentTrust(std::string key);

  // The nonce to send with a request of a page. A document proves itself with the proof of
  // the last nonce handed out before it came; that nonce then proves no other.
  [[nodiscard]] std::string next_nonce();

  // A load of a new document begins; its number.
  std::uint64_t load_started();
  // The load `load` ended without a document (it failed, was stopped, or brought an error
  // page). A load that is not the last one started changes nothing.
  void load_failed(std::uint64_t load);
  // The load `load` brought its document, which carries `proof` (none when it carries none).
  // A load that is not the last one started changes nothing.
  void document_came(std::uint64_t load, const std::optional<std::string>& proof);

  // True from the start of a load to its end.
  [[nodiscard]] bool loading() const { return m_loading; }
  // True when a document was requested since the last reading and no load runs: the document
  // shown may be one that came without a load, to be read before a call of it is answered
  // (`load_started` begins that reading, `document_came` ends it).
  [[nodiscard]] bool unread_request() const { return !m_loading && !m_nonce.empty(); }
  // The verdict on the document shown now.
  [[nodiscard]] Status verdict() const;

private:
  std::string m_key;
  std::string m_nonce;
  std::uint64_t m_load = 0;
  bool m_loading = false;
  Status m_current;
};

} // namespace lumetra::desktop_lib
