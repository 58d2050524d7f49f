// ReplyOnce: the answer to one host request, owned from the moment the request's task starts until
// the answer has left (or could not leave).
//
// Every host request gets exactly one answer, whatever happens on the way: a handler that fails, a
// handler or an encoder that throws, an answer too large for a frame, a request cancelled before it
// ran. Rather than trusting each path to remember, the task holds a ReplyOnce: Send answers and
// marks it spent, a second Send is dropped (and logged), and one destroyed without having sent
// answers "internal error: the request ended without an answer".
//
// Send encodes the answer itself, inside its own guard: a body that cannot be written as it stands
// (a number JSON cannot carry, a frame beyond the limit, an encoder that throws) is answered
// instead in the failure shape of its method (see FailureBody), carrying the reason. What cannot
// reach the host at all (no connection, a broken stream) is logged at warning level; nothing
// escapes Send or the destructor.
//
// Threads: one ReplyOnce belongs to one task and is used from that task's thread only. Send writes
// a frame (it blocks while the host does not read) and holds no lock of its own.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/logger.h"
#include "pluginbus/transport.h"
#include "pluginsdk/params.h"

namespace ovrin::pluginsdk {

// How a request that failed as a whole is answered: a tool execution with a failed result (success
// false, error `why`), a send with a failed send result, anything else with `why` itself (an ERROR
// envelope, code INTERNAL). Tool executions and sends never fail as calls.
Result<ReplyBody> FailureBody(const std::string& method, const Error& why);

class ReplyOnce {
 public:
  // `conn` may be null (serving has ended): the answer is then logged as undeliverable.
  ReplyOnce(std::shared_ptr<pluginbus::Conn> conn, std::string id, std::string method, Logger log);
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;
  ~ReplyOnce();

  // Answers with the body (a RESPONSE) or the error (an ERROR, code INTERNAL). Only the first call
  // answers.
  void Send(Result<ReplyBody> outcome) noexcept;

  bool sent() const { return sent_; }

 private:
  // One attempt to write the answer; the reason when it did not go out.
  std::optional<Error> trySend(Result<ReplyBody> outcome) noexcept;

  const std::shared_ptr<pluginbus::Conn> conn_;
  const std::string id_;
  const std::string method_;
  const Logger log_;
  bool sent_ = false;
};

}  // namespace ovrin::pluginsdk
