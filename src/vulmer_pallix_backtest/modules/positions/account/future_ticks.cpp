// Which codes move by an index future's own tick instead of the stock ladder.
#include "account/future_ticks.hpp"

#include "host/host.hpp"

#include <string_view>

namespace pos::future_ticks {

bool of(nb::handle code, price::FutureTick &out) {
  Py_ssize_t size = 0;
  const char *text = PyUnicode_AsUTF8AndSize(code.ptr(), &size);
  if (!text) {
    // A code the host cannot encode (a lone surrogate) names no product.
    PyErr_Clear();
    return false;
  }
  if (!price::future_tick(std::string_view(text, static_cast<std::size_t>(size)), out))
    return false;
  return contains(global(state().FutureIndexContractValue), code);
}

} // namespace pos::future_ticks
