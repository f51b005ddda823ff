#include "zelt/app/config.hpp"

#include "base/build_info.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace zelt::app {

result<AppConfig> build_config() {
  AppConfig config;
  config.identifier = build::kBundleId;
  config.product_name = "Fendo";
  config.executable_name = "kimur-zelt";
  config.version = build::kVersion;
  config.description = "Кимур приложение для продуктивности";
  config.package_name = "kimur";
  config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                  "icons/icon.png"};
  config.assets = assets::Table::embedded();
  // The shell answers unknown paths with the loading page, so without it
  // every window would stay blank.
  if (!config.assets.find("/index.html")) return fail("в сборке нет страницы /index.html");
  return config;
}

namespace {

struct BuildJob {
  result<AppConfig> built = fail("не построено");
};

void* build_thread(void* arg) {
  static_cast<BuildJob*>(arg)->built = build_config();
  return nullptr;
}

}  // namespace

AppConfig build_config_on_big_stack() {
  BuildJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStackBytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &build_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::_Exit(101);  // the media engine is being prepared on a thread of its own
  }
  pthread_join(thread, nullptr);
  if (!job.built) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                 job.built.error().c_str());
    std::_Exit(101);  // the media engine is being prepared on a thread of its own
  }
  return std::move(job.built).value();
}

}  // namespace zelt::app
