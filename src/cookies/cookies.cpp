#include "cookies/cookies.hpp"

#include <memory>
#include <mutex>

namespace cookies {
namespace {

// The completion slot of one read: the first answer takes the callback out,
// later ones find it empty. When the last holder lets go without an answer,
// the waiting side still gets its (empty) list.
class Once {
 public:
  explicit Once(std::function<void(std::vector<Cookie>)> done) : m_done(std::move(done)) {}
  ~Once() { fire({}); }
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  void fire(std::vector<Cookie> list) {
    std::function<void(std::vector<Cookie>)> done;
    {
      std::lock_guard lock(m_mutex);
      done = std::move(m_done);
      m_done = nullptr;
    }
    if (done) done(std::move(list));
  }

 private:
  std::mutex m_mutex;
  std::function<void(std::vector<Cookie>)> m_done;  // guarded by m_mutex
};

}  // namespace

bool domain_matches(std::string_view domain, std::string_view host) {
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  if (domain == host) return true;
  return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

std::vector<Pair> for_host(const std::vector<Cookie>& all, std::string_view host) {
  std::vector<Pair> out;
  for (const auto& cookie : all) {
    if (domain_matches(cookie.domain, host)) out.emplace_back(cookie.name, cookie.value);
  }
  return out;
}

void read_all(zelt::shell::App& app, const std::string& label, std::function<void(std::vector<Cookie>)> done,
              std::chrono::milliseconds limit) {
  auto once = std::make_shared<Once>(std::move(done));
  if (!app.read_cookies(label, [once](std::vector<Cookie> list) { once->fire(std::move(list)); })) {
    once->fire({});
    return;
  }
  // A store that never answers must not hold the login forever.
  app.post_after(limit, [once] { once->fire({}); });
}

}  // namespace cookies
