#pragma once
// The verdict on the document a window shows. Who answers on the dashboard port can change
// while a document lives (our dashboard ends, another user's server takes the port and
// leaves it again), so a document's rights are not asked of the port at each call: they are
// decided once, from whoever serves the document when its load begins, and kept until the
// next load. While a load runs, no document has rights (the old one is on its way out, the
// new one not there yet); a load that ends without a new document of ours leaves none.

#include "common/error.hpp"

#include <functional>
#include <optional>

namespace lumetra::desktop_lib {

class DocumentTrust {
public:
  // Who serves the dashboard port now: success when it is our dashboard, else why not.
  using Decide = std::function<Status()>;

  explicit DocumentTrust(Decide decide);

  // A load of a new document begins: its server is decided now.
  void load_started();
  // The load ended; `succeeded` when it gave the window the document it asked for.
  void load_ended(bool succeeded);

  // True from the start of a load to its end.
  [[nodiscard]] bool loading() const { return m_pending.has_value(); }
  // The verdict on the document shown now.
  [[nodiscard]] Status verdict() const;

private:
  Decide m_decide;
  std::optional<Status> m_pending;
  Status m_current;
};

} // namespace lumetra::desktop_lib
