#include "auth/enrolment.h"

#include <utility>

#include "marrowfen/version.h"
#include "platform/sysinfo/sysinfo.h"

namespace marrowfen::auth {

Json enrolment_body(Json own, const std::string& computer_name) {
  Json body = std::move(own);
  body["name"] = computer_name.empty() ? sysinfo::host_name() : computer_name;
  body["platform"] = sysinfo::os_name();
  body["version"] = VERSION;
  return body;
}

http::Request enrolment_request(const std::string& url, Json body, http::Headers headers) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.json = std::move(body);
  request.headers = std::move(headers);
  request.timeout = http::Timeout(ENROLMENT_WAIT, ENROLMENT_WAIT, ENROLMENT_TOTAL);
  request.body_limit = http::BodyLimit{ENROLMENT_ANSWER_LIMIT, http::BodyLimit::Over::Fail};
  return request;
}

http::Response send_enrolment(const http::Request& request, const std::shared_ptr<http::HttpSession>& session,
                              const StopToken& stop) {
  if (session) return session->request(request);
  http::HttpSession own;
  own.set_stop(stop);
  return own.request(request);
}

config::AgentConfig store_enrolment(const config::AgentConfig& config, const std::string& token) {
  config.save(token);
  return config;
}

}  // namespace marrowfen::auth
