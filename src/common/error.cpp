/*
 * Builds each Error around one immutable shared Rep of text, cause and detail; Wrap links the
 * cause's Rep, so cause() and Is walk that chain, and Is matches by Rep address, not by text.
 */
#include "common/error.h"

namespace ovrin {

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr, nullptr})) {}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return Error(std::make_shared<const Rep>(Rep{std::move(text), cause.rep_, nullptr}));
}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr, std::move(detail)}));
}

std::optional<Error> Error::cause() const {
  if (!rep_->cause) return std::nullopt;
  return Error(rep_->cause);
}

bool Error::Is(const Error& target) const {
  // Compares addresses: Wrap("a", ErrCanceled()).Is(ErrCanceled()) is true, while a separately
  // made Error("context canceled") is not.
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

}  // namespace ovrin
