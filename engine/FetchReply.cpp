#include "engine/FetchReply.h"

#include <string>

#include "engine/DownloaderThread.h"
#include "engine/Log.h"

namespace engine {

FetchReply ReadReply(const TDownloader& worker, std::int64_t lParam) {
  FetchReply reply;
  reply.GaveUp = lParam == 1;
  reply.ErrorText = worker.ErrorText;
  reply.Status = worker.ReplyStatus;
  reply.BodySHA256 = worker.DocumentSHA256;
  if (const http::THTTPConnection* connection = worker.Connection.get()) {
    reply.Connected = true;
    reply.Size = connection->DownloadSize;
    reply.FailureReason = connection->FailureReason;
    // The worker hands the body over positioned at its start.
    if (!reply.GaveUp) reply.Body = connection->Document.Bytes();
  }
  return reply;
}

SignatureReply ReadSignatureReply(const FetchReply& reply) {
  SignatureReply out;
  const bool answeredWithoutSignature = reply.Status != 0 && reply.Status != 200;
  if (reply.GaveUp && !answeredWithoutSignature) {
    out.What = SignatureReply::Kind::Failed;
    out.Reason = reply.ErrorText;
    return out;
  }
  if (!reply.Connected || reply.Status == 0) {
    out.What = SignatureReply::Kind::NoAnswer;
    out.Reason = reply.FailureReason;
    return out;
  }
  out.What = SignatureReply::Kind::Arrived;
  if (reply.Status == 200 && !reply.GaveUp) {
    out.Signature = reply.Body;
  } else {
    addToLog("The manifest's signature was not fetched: HTTP status " + std::to_string(reply.Status));
  }
  return out;
}

}  // namespace engine
