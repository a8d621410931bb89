/*
 * Builds the reply to one request and logs the exchange. CheckRequest comes first, and only an
 * accepted request reaches a handler. The fault switches then alter the outcome or the packed
 * body, so handlers know nothing of them. Exceptions from a handler or from packing become failure
 * replies.
 */
#include "Responder.h"

#include <exception>

#include "Answer.h"
#include "Handlers.h"
#include "platform/Gbk.h"

namespace kelv::uppersim {

// Two columns and one row call for two names and two values, but only one value follows. The
// literals stay separate because a hex escape swallows every hex digit after it: "\x01" joined
// directly to "error_no" would take in the "e".
std::string MalformedSection() {
  return std::string("    2\x01         1\x01") + "error_no\x01" + "error_info\x01" + "0\x01";
}

Reply Responder::Answer(Link link, const std::string& who, const TUpperHead& head, std::string_view body) {
  Request req;
  std::string refused = CheckRequest(link, head, body, settings_, &req);
  Outcome out;
  if (!refused.empty()) {
    out = Failure(kErrRequest, Gbk("请求检查失败: ") + refused);
  } else if (Handler h = FindHandler(head.UpperFunc)) {
    Context ctx{book_};
    try {
      out = h(ctx, req);
    } catch (const std::exception& e) {
      out = Failure(kErrRequest, e.what());
    }
  } else if (faults_.unknownEmpty) {
    out = Success({"function_id"});
  } else {
    out = Failure(kErrFunction, Gbk("不支持的功能号") + " " + std::to_string(head.UpperFunc));
  }
  // Only successes lose their rows. A failure keeps the row that carries its error.
  if (out.retCode == 0 && faults_.zeroRows) out.table.rows.clear();

  Reply reply;
  reply.retCode = out.retCode;
  try {
    reply.body = out.table.Pack();
  } catch (const std::exception& e) {
    // A value the packet cannot carry (a 0x01 in the account file).
    reply.retCode = kErrRequest;
    reply.body = Failure(kErrRequest, e.what()).table.Pack();
  }
  // Only the body is replaced, so retCode can still report success beside a section that does not
  // parse.
  if (faults_.malformed) reply.body = MalformedSection();

  if (!log_.RequestLines()) return reply;
  // "result" is the verdict of CheckRequest and "ret" the code of the reply. A request that its
  // handler turns down shows result=ok with a nonzero ret.
  log_.Line("REQUEST\t" + who + "\tfunc=" + std::to_string(head.UpperFunc) +
            "\tpacket=" + std::to_string(head.PacketId) +
            "\tresult=" + (refused.empty() ? std::string("ok") : "refused:" + Escape(refused)) +
            "\tret=" + std::to_string(reply.retCode) +
            (req.columns.empty() ? std::string() : "\t" + FormatColumns(req.columns)));
  return reply;
}

}  // namespace kelv::uppersim
