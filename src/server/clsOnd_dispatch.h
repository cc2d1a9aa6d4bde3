// The server's side of the _clsOnd function table: the host matches a call to a function of the interface and
// converts its arguments; this table calls the clsOnd member at that position. The table is expanded from the
// interface definition, so its positions are the definition's.
#pragma once

#include <array>
#include <vector>

#include "ondrel/clsOnd_functions.inc"
#include "platform/automation/host.h"
#include "server/clsOnd.h"

namespace ondrel::server {

class clsOndDispatch final : public platform::DispatchTarget {
 public:
  using Args = std::vector<platform::Variant>;
  struct Entry {
    const char* name;
    platform::InvokeKind kind;
    platform::Variant (*call)(clsOnd&, Args&);
    bool (*later)(clsOnd&, Args&, Answer&);
  };
  // Entry i is the function at table index i + ONDREL_CLSOND_INHERITED (after the inherited ones).
  static const std::array<Entry, ONDREL_CLSOND_FUNCTIONS>& Table();

  explicit clsOndDispatch(clsOnd& object) : m_object(object) {}
  platform::Variant Call(const platform::FuncDesc& function, Args& args) override;
  // The members the engine answers later (those that may wait) are; every other member at once.
  bool CallLater(const platform::FuncDesc& function, Args& args, Answer answer) override;

 private:
  static const Entry& EntryOf(const platform::FuncDesc& function);
  clsOnd& m_object;
};

}  // namespace ondrel::server
