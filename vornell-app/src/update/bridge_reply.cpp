/*
 * Builds bridge replies from a status line, JSON headers with the body's byte length, and the
 * body; the fallback body is an empty JSON object.
 */
#include "update/bridge_reply.h"

namespace vornell {

std::string format_json_response(std::uint16_t status, std::string_view reason, std::string_view body) {
  std::string reply = "HTTP/1.1 " + std::to_string(status) + " ";
  reply += reason;
  reply += "\r\nContent-Type: application/json\r\nContent-Length: ";
  reply += std::to_string(body.size());
  reply += "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  reply += body;
  return reply;
}

std::string_view fallback_json_body() { return "{}"; }

}  // namespace vornell
