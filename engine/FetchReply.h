// FetchReply: what one finished fetch into memory brought (the manifest, its
// signature, the hardware rating), read from its worker once its done message
// has arrived. The windows see only this record, never the worker's HTTP
// connection: this is the one place that reads it.
//
// GUI thread (the owner of the worker), after the worker's done message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace engine {

class TDownloader;

struct FetchReply {
  // The worker gave up (its done message's LParam was 1); ErrorText says why.
  bool GaveUp = false;
  std::string ErrorText;
  // The status of the reply the server sent; 0 when no reply came.
  std::int32_t Status = 0;
  // The worker handed over a connection (a memory fetch that was made).
  bool Connected = false;
  // The body's bytes as they arrived (0 for a fetch that brought nothing) and
  // the body itself, whole.
  std::int64_t Size = 0;
  std::string Body;
  // The body's SHA-256 (lower-case hex) taken as it arrived; "" when unknown.
  std::string BodySHA256;
  // The connection's words for a fetch that brought nothing ("" when it has none).
  std::string FailureReason;
};

// Reads the finished worker; lParam is that of its done message.
FetchReply ReadReply(const TDownloader& worker, std::int64_t lParam);

// The signature fetch that follows a manifest, as both programs read it.
struct SignatureReply {
  enum class Kind {
    Failed,    // the transfer failed without an answer from the server: "Error: " + Reason
    NoAnswer,  // no reply at all; Reason: the connection's words ("" when none)
    Arrived,   // an answer: Signature, or nullopt when the server has none (the trust check says so)
  };
  Kind What = Kind::NoAnswer;
  std::string Reason;
  std::optional<std::string> Signature;
};

// Another status than 200 means no signature, whether the transfer counted
// that answer as its failure or not (logged: "The manifest's signature was not
// fetched: HTTP status N"); a request that got no reply says nothing about the
// signature. May write the log.
SignatureReply ReadSignatureReply(const FetchReply& reply);

}  // namespace engine
