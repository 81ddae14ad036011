// libFuzzer target for the queryable-state endpoint's request reading: any
// bytes as a request head give a GET's target or a refusal status, and any
// target a scan or a refusal, never more; a scan names a job of digits and a
// role and slot that cannot address another path.

#include <cstdint>
#include <string_view>
#include <variant>

#include "embed/engine.h"
#include "http/http_responder.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const rivul::http::RequestHead head = rivul::http::parse_request_head(bytes);
  Check(head.status == 200 || head.status == 400 || head.status == 405);
  Check(head.status == 200 || head.target.empty());
  Check(head.target.find(' ') == std::string_view::npos);
  for (const std::string_view target : {std::string_view(head.target), bytes}) {
    const auto scan = rivul::embed::parse_scan_target(target);
    if (const auto* refused = std::get_if<rivul::http::HttpResponse>(&scan)) {
      Check(refused->status == 400 || refused->status == 404);
      continue;
    }
    const auto& s = std::get<rivul::embed::ScanTarget>(scan);
    Check(!s.job.empty() && s.job.find_first_not_of("0123456789") == std::string_view::npos);
    Check(!s.role.empty() && s.role.find_first_of("/:") == std::string_view::npos);
    Check(!s.slot.empty() && s.slot.find_first_of("/:") == std::string_view::npos);
  }
  return 0;
}
