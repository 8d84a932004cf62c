/*
 * Runs the updater end to end against a local development service: asking for a version,
 * downloading an installer, checking its signature and handing it to a launcher or a command
 * script. Harness supplies what the updater needs from its surroundings, such as settings,
 * folders, a log sink and a process starter, and records log lines and started commands. The tests
 * then judge a run by its result, those records and the files left on disk. Installers come from a
 * folder of prepared fixtures, and the tests of UpdaterTest are skipped when signed.exe is missing
 * there. The last test goes through the registered host operations instead.
 */
#include "update/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "devservice_fixture.h"
#include "host.h"
#include "shell/env.h"
#include "shell/paths.h"
#include "shell/code_signature.h"
#include "update/update_logic.h"

namespace tolvex {
namespace {
namespace fs = std::filesystem;

// Holds the installer fixtures that DevService serves and the test CA certificate that Harness
// puts into the settings.
const std::string kFixtures = TOLVEX_SIGNING_FIXTURES;

// A stand-in launcher: records how many arguments it got and each one, a line apiece.
void writeFakeLauncher(const fs::path& path) {
  // The arguments are written to a temporary name and then moved into place. waitForFile looks
  // only for existence, so without the move it could read a half-written file.
  writeText(path, "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } > \"$0.args.tmp\"\n"
                  "mv \"$0.args.tmp\" \"$0.args\"\n");
  ::chmod(path.c_str(), 0755);
}

std::string waitForFile(const fs::path& path) {
  // Waits at most 500 times 10 ms, about five seconds, because the launcher runs detached and
  // nothing reports its end.
  for (int i = 0; i < 500 && !fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return readText(path);
}

// The callbacks given to the Updater capture this object, so it has to outlive every Updater it
// makes. The mutex guards lines and started, which the callbacks fill and the tests read, so
// callbacks may come from another thread.
struct Harness {
  TempDir appData;
  TempDir programDir;
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<platform::Command> started;
  bool recordOnly = false;  // record starts instead of starting
  Json settings;

  explicit Harness(const std::string& service)
      : settings(Json::object()) {
    settings["apiHostPrimary"] = service;
    settings["updatePublisher"] = "Tolvex Test Publisher";
    // Adds the test CA to the accepted roots, so that the signature of signed.exe can be verified
    // without a real certificate.
    settings[kExtraCaSetting] = kFixtures + "/test-ca.pem";
  }

  // A handed-over install keeps its folder (the launcher needs the installer): tests clear it.
  ~Harness() {
    std::error_code ec;
    // The folder is known only from the log, so an empty name means there is nothing to remove.
    // The error_code form keeps a failed removal from throwing out of the destructor.
    if (std::string dir = tempDir(); !dir.empty()) fs::remove_all(dir, ec);
  }
  // A copy would leave existing callbacks pointing at the original object.
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  Updater updater() {
    return Updater({[this] { return settings; },
                    [] { return true; },
                    appData.str(),
                    programDir.str(),
                    "Tolvex.exe",
                    (appData.path / "logs" / "app_debug.log").string(),
                    [this](const std::string& line) {
                      std::lock_guard lock(mutex);
                      lines.push_back(line);
                    },
                    [this](const platform::Command& c) -> std::optional<std::string> {
                      {
                        // The lock covers just the recording and is released before the process
                        // starts. The command is recorded even when its start then fails.
                        std::lock_guard lock(mutex);
                        started.push_back(c);
                      }
                      // An empty optional means that the start succeeded, so recordOnly makes any
                      // command appear to have started.
                      if (recordOnly) return std::nullopt;
                      return platform::startDetached(c);
                    },
                    "xdg-open"});
  }
  bool logged(const std::string& text) {
    std::lock_guard lock(mutex);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  // The update's temporary folder, from its log line.
  std::string tempDir() {
    // Returns the first folder logged, so a Harness should serve one install only. The mutex isn't
    // recursive: this must not be called with the lock held.
    std::lock_guard lock(mutex);
    const std::string marker = "INFO: Временная директория создана: ";
    for (const auto& l : lines)
      if (auto at = l.find(marker); at != std::string::npos) return l.substr(at + marker.size());
    return "";
  }
  std::string all() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!fs::exists(kFixtures + "/signed.exe")) GTEST_SKIP() << "no signed test installers (mingw-w64 missing)";
  }
};

TEST_F(UpdaterTest, CheckForUpdates) {
  DevService service(Json::parse(R"({"update":{"version":"1.2","platform":"windows","url":"http://x/setup.exe"}})"));
  Harness h(service.url());
  Updater u = h.updater();
  std::string error;
  auto info = u.CheckForUpdates(error);
  ASSERT_TRUE(info);
  EXPECT_EQ(error, "");
  EXPECT_EQ(info->version, "1.2");
  EXPECT_EQ(info->url, "http://x/setup.exe");
  EXPECT_TRUE(h.logged("Проверка обновлений, текущая версия: 1.1"));
  EXPECT_TRUE(h.logged("Информация с сервера: версия 1.2, URL http://x/setup.exe"));
  EXPECT_TRUE(h.logged("Доступно обновление до версии 1.2"));
  // The last request shows which platform and architecture the updater asked for.
  EXPECT_EQ(service.targets().back(), "/app/windows/x64");

  // Each case queues one answer to the update request. Both "no update needed" and a failure
  // return an empty optional, so the error text is what tells them apart. "v2.0" counts as no
  // update because "v2" reads as 0.
  struct Case {
    std::string answer;
    std::string error;
    std::string line;
  } cases[] = {
      {R"({"status":200,"json":{"version":"1.1"}})", "", "Обновление не требуется, текущая версия актуальна"},
      {R"({"status":200,"json":{"version":"v2.0"}})", "", "Обновление не требуется, текущая версия актуальна"},
      {R"({"status":503})", "сервер вернул статус 503", "Сервер обновлений вернул код: 503"},
      {R"({"status":200,"body":"{oops"})", "invalid JSON in the update answer", "Ошибка при разборе ответа сервера: "},
  };
  for (const auto& c : cases) {
    service.answers(Json{{"update", Json::array({Json::parse(c.answer)})}});
    EXPECT_FALSE(u.CheckForUpdates(error)) << c.answer;
    EXPECT_EQ(error, c.error) << c.answer;
    EXPECT_TRUE(h.logged(c.line)) << c.line;
  }

  // Nothing is expected to listen on port 1, so the connection fails at once. Only the start of
  // the message is compared, since the rest is the network layer's wording.
  Harness dead("http://127.0.0.1:1");
  EXPECT_FALSE(dead.updater().CheckForUpdates(error));
  EXPECT_EQ(error.rfind("Get \"http://127.0.0.1:1/app/windows/x64\": ", 0), 0u) << error;
  EXPECT_TRUE(dead.logged("Ошибка при проверке обновлений: Get"));
}

TEST_F(UpdaterTest, ASignedInstallerIsHandedToTheLauncher) {
  DevService service(Json::object(), kFixtures);
  Harness h(service.url());
  // The application-data folder is the first place searched for a launcher.
  fs::path launcher = h.appData.path / "launcher" / "launcher.exe";
  writeFakeLauncher(launcher);
  InstallResult r = h.updater().DownloadAndInstallUpdate(service.url() + "/files/signed.exe");
  ASSERT_TRUE(r.flag) << r.data << "\n" << h.all();
  EXPECT_EQ(r.data, "Обновление успешно запущено");
  EXPECT_FALSE(r.error);

  const std::string temp = h.tempDir();
  // The folder's prefix "tolvex_update_" is followed by the update id, which itself starts with
  // "update_".
  EXPECT_EQ(fs::path(temp).filename().string().rfind("tolvex_update_update_", 0), 0u) << temp;
  const std::string installer = (fs::path(temp) / "signed.exe").string();
  // The launcher gets exactly two arguments: the installer's full path and the name of the program
  // to restart.
  EXPECT_EQ(waitForFile(launcher.string() + ".args"), "2\n" + installer + "\nTolvex.exe\n");
  EXPECT_EQ(readText(installer), readText(kFixtures + "/signed.exe"));

  const std::string size = std::to_string(fs::file_size(installer));
  // The entries are fragments that stop before measured values such as the elapsed time, which
  // differ from run to run.
  for (const std::string& line : {
           std::string("INFO: Начало процесса обновления. URL: ") + service.url() + "/files/signed.exe",
           std::string("INFO: Отправка HTTP запроса..."),
           std::string("INFO: Получен HTTP ответ: 200 OK (за "),
           std::string("INFO: Заголовки ответа:"),
           std::string("INFO:   Content-Type: application/octet-stream"),
           std::string("INFO: Тип содержимого: application/octet-stream"),
           "INFO: Размер файла по заголовку Content-Length: " + size + " байт (",
           " / " + size + " байт)",  // the progress, without the tag
           std::string("INFO: Загрузка завершена. Скачано "),
           std::string("INFO: Установщик успешно скачан, размер: "),
           "INFO: Найден лаунчер в AppData: " + launcher.string(),
           "INFO: Запуск лаунчера: " + launcher.string(),
           std::string("INFO: Лаунчер успешно запущен, приложение будет перезапущено после обновления"),
       })
    EXPECT_TRUE(h.logged(line)) << line << "\n" << h.all();
  EXPECT_FALSE(h.logged("WARN"));
  // The tag is on every install line; the critical log has the start in every mode.
  EXPECT_TRUE(h.logged("[UPDATE:update_"));
  // The critical log is a file of its own, written next to the debug log and not passed through
  // the line callback.
  std::string critical = readText(h.appData.path / "logs" / "app_critical.log");
  EXPECT_NE(critical.find("] [UPDATE:update_"), std::string::npos) << critical;
  EXPECT_NE(critical.find(" CRITICAL: Starting update from URL: " + service.url() + "/files/signed.exe\n"),
            std::string::npos)
      << critical;
  // The request carried the updater's headers.
  EXPECT_NE(service.output().find("GET /files/signed.exe -> 200"), std::string::npos);
}

TEST_F(UpdaterTest, RefusedInstallersStartNothing) {
  DevService service(Json::object(), kFixtures);
  // This prefix is shared by the signature refusals. In those the result's error stays empty and
  // the reason is in data alone, whereas a failed download fills both.
  const std::string refused = "Ошибка проверки подписи установщика: code signature not verified: ";
  struct Case {
    std::string file;
    std::string answer;  // queued for the download, when not empty
    std::string data;
    std::optional<std::string> error;
  } cases[] = {
      {"missing.exe", "", "Ошибка загрузки: Сервер вернул неожиданный статус: 404 Not Found",
       "Сервер вернул неожиданный статус: 404 Not Found"},
      {"signed.exe", R"({"status":200,"body":"","contentType":"application/octet-stream"})",
       "Ошибка загрузки: Скачанный файл имеет нулевой размер!", "Скачанный файл имеет нулевой размер!"},
      {"unsigned.exe", "", refused + "the file is not signed", std::nullopt},
      {"tampered.exe", "", refused + "the file was changed after it was signed", std::nullopt},
      {"foreign.exe", "", refused + "the signature's certificate chain is not trusted", std::nullopt},
      {"other-publisher.exe", "",
       refused + "signed by \"O=Someone Else, CN=Someone Else\", not by \"Tolvex Test Publisher\"", std::nullopt},
  };
  for (const auto& c : cases) {
    Harness h(service.url());
    fs::path launcher = h.appData.path / "launcher" / "launcher.exe";
    writeFakeLauncher(launcher);
    // A queued answer replaces the served file for one download; the cases without one get the
    // fixture itself, or a 404 for missing.exe.
    if (!c.answer.empty()) service.answers(Json{{"files", Json::array({Json::parse(c.answer)})}});
    InstallResult r = h.updater().DownloadAndInstallUpdate(service.url() + "/files/" + c.file);
    EXPECT_FALSE(r.flag) << c.file;
    EXPECT_EQ(r.data, c.data) << c.file << "\n" << h.all();
    EXPECT_EQ(r.error, c.error) << c.file;
    // A launcher is in place and starts are recorded even when they fail, so an empty list shows
    // that the refusal came before any start.
    EXPECT_TRUE(h.started.empty()) << c.file;
    // What was downloaded is gone with its folder.
    EXPECT_FALSE(fs::exists(h.tempDir())) << c.file;
  }
}

// Each block has its own Harness, so a line logged by an earlier download can't satisfy a later
// check.
TEST_F(UpdaterTest, TheDownloadLogsItsTroubles) {
  DevService service(Json::object(), kFixtures);
  {
    Harness h(service.url());
    service.answers(Json::parse(R"({"files":[{"status":404,"body":"no such installer","contentType":"text/plain"}]})"));
    h.updater().DownloadAndInstallUpdate(service.url() + "/files/signed.exe");
    EXPECT_TRUE(h.logged("ERROR: Сервер вернул неожиданный статус: 404 Not Found"));
    EXPECT_TRUE(h.logged("ERROR: Тело ответа: no such installer"));
    EXPECT_TRUE(h.logged("ERROR: Ошибка при скачивании установщика: Сервер вернул неожиданный статус: 404 Not Found"));
    EXPECT_NE(readText(h.appData.path / "logs" / "app_critical.log").find("CRITICAL: Сервер вернул неожиданный статус"),
              std::string::npos);
  }
  {
    Harness h(service.url());
    h.recordOnly = true;
    // The answer changes just the content type. The body is still the signed installer, so the
    // install goes on after the warning; recordOnly lets the script route succeed without cmd.
    service.answers(Json::parse(R"({"files":[{"contentType":"text/plain"}]})"));
    InstallResult r = h.updater().DownloadAndInstallUpdate(service.url() + "/files/signed.exe");
    EXPECT_TRUE(h.logged("WARN: Необычный Content-Type для исполняемого файла: text/plain")) << h.all();
    EXPECT_TRUE(r.flag);  // a warning only
  }
  {
    Harness h("http://127.0.0.1:1");
    InstallResult r = h.updater().DownloadAndInstallUpdate("http://127.0.0.1:1/setup.exe");
    EXPECT_FALSE(r.flag);
    EXPECT_EQ(r.data, "Ошибка загрузки: connection refused");
    EXPECT_TRUE(h.logged("ERROR: Ошибка HTTP запроса: connection refused (за "));
    EXPECT_TRUE(h.logged("ERROR: Возможная проблема с сетевым подключением."));
  }
  {
    Harness h(service.url());
    // An empty URL already fails while the request is being built. Only the prefix of the message
    // is fixed here.
    InstallResult r = h.updater().DownloadAndInstallUpdate("");
    EXPECT_FALSE(r.flag);
    EXPECT_EQ(r.data.rfind("Ошибка загрузки: ", 0), 0u);
    EXPECT_TRUE(h.logged("Ошибка создания HTTP запроса: "));
  }
}

// An HTTP/2 answer has no reason phrase in its status line (nor may an HTTP/1.1 one): the log
// still reads "404 Not Found". A header sent twice is one log line, its values joined by ", ".
TEST(InstallerDownload, StatusTextAndRepeatedHeaders) {
  // A plain TEST, so it runs without the signed installers. The raw server sends a status line
  // without a reason phrase and the same header in two spellings; the log has to show the name
  // once as "X-Cache" with "miss, hit".
  RawHttpServer server(
      "HTTP/1.1 404\r\nContent-Type: text/plain\r\nX-Cache: miss\r\nx-cache: hit\r\n"
      "Content-Length: 4\r\nConnection: close\r\n\r\ngone");
  Harness h(server.url(""));
  InstallResult r = h.updater().DownloadAndInstallUpdate(server.url("/setup.exe"));
  EXPECT_EQ(r.data, "Ошибка загрузки: Сервер вернул неожиданный статус: 404 Not Found") << h.all();
  EXPECT_TRUE(h.logged("INFO: Получен HTTP ответ: 404 Not Found (за ")) << h.all();
  EXPECT_TRUE(h.logged("INFO:   X-Cache: miss, hit")) << h.all();
  EXPECT_FALSE(h.logged("x-cache")) << h.all();
}

TEST_F(UpdaterTest, WithoutALauncherTheCommandScriptIsUsed) {
  DevService service(Json::object(), kFixtures);
  {
    // Linux has no cmd: the script is written, its start fails, and that is no success.
    Harness h(service.url());
    InstallResult r = h.updater().DownloadAndInstallUpdate(service.url() + "/files/signed.exe");
    EXPECT_FALSE(r.flag);
    ASSERT_TRUE(r.error) << r.data;
    EXPECT_EQ(r.data, "Ошибка запуска BAT-файла: " + *r.error);
    EXPECT_NE(r.error->find("cmd"), std::string::npos) << *r.error;
    EXPECT_TRUE(h.logged("WARN: Лаунчер не найден, используем запасной вариант с BAT-файлом"));
    EXPECT_TRUE(h.logged("INFO: Запуск BAT-файла для обновления"));
    const std::string temp = h.tempDir();
    // The id is 22 characters long: 7 for "update_", 8 for the date, 1 for the underscore and 6
    // for the time. It is cut out after the folder's own prefix.
    const std::string id = fs::path(temp).filename().string().substr(std::string("tolvex_update_").size(), 22);
    // The folder is still there after the failed start, unlike after a refused installer, so the
    // written script can be compared with what updateScript gives for the same values.
    EXPECT_EQ(readText(fs::path(temp) / "update.bat"),
              updateScript({h.appData.str(), id, "Tolvex.exe", (fs::path(temp) / "signed.exe").string(), temp}));
  }
  {
    // Where cmd starts, the hand-over succeeds.
    Harness h(service.url());
    h.recordOnly = true;
    InstallResult r = h.updater().DownloadAndInstallUpdate(service.url() + "/files/signed.exe");
    EXPECT_TRUE(r.flag);
    EXPECT_EQ(r.data, "Обновление успешно запущено");
    ASSERT_EQ(h.started.size(), 1u);
    // The script is run through cmd with /c, since a batch file needs its interpreter.
    EXPECT_EQ(h.started[0], (platform::Command{"cmd", {"/c", (fs::path(h.tempDir()) / "update.bat").string()}}));
    EXPECT_TRUE(h.logged("INFO: BAT скрипт обновления успешно запущен, приложение будет перезапущено"));
  }
  {
    // The program's own folder is the second place to look.
    Harness h(service.url());
    // Nothing is placed in the application-data folder here, so the search has to go on to the
    // program folder.
    fs::path launcher = h.programDir.path / "launcher.exe";
    writeFakeLauncher(launcher);
    InstallResult r = h.updater().DownloadAndInstallUpdate(service.url() + "/files/signed.exe");
    EXPECT_TRUE(r.flag);
    EXPECT_TRUE(h.logged("INFO: Найден лаунчер в директории программы: " + launcher.string()));
    EXPECT_EQ(waitForFile(launcher.string() + ".args").substr(0, 2), "2\n");
  }
}

TEST_F(UpdaterTest, LogsAndTheLogFolder) {
  Harness h("http://127.0.0.1:1");
  h.recordOnly = true;
  Updater u = h.updater();
  // No log file exists yet; the answer is then a message to show, not an error.
  EXPECT_EQ(u.GetUpdateLogs(), "Файл логов не найден");
  writeText(h.appData.path / "logs" / "app_debug.log", "[t] other\n[t] [UPDATE:update_1] INFO: x\n");
  EXPECT_EQ(u.GetUpdateLogs(), "[t] [UPDATE:update_1] INFO: x");

  // With the folder removed, OpenLogsFolder has to create it before it starts the file manager.
  // Its empty optional means success.
  fs::remove_all(h.appData.path / "logs");
  EXPECT_EQ(u.OpenLogsFolder(), std::nullopt);
  EXPECT_TRUE(fs::is_directory(h.appData.path / "logs"));
  ASSERT_EQ(h.started.size(), 1u);
  EXPECT_EQ(h.started[0], (platform::Command{"xdg-open", {(h.appData.path / "logs").string()}}));
}

}  // namespace
// A second registration reads its own application-data folder, not the first one's.
TEST(UpdateOperations, EachRegistrationHasItsOwnPaths) {
  TempDir firstDir, secondDir;
  Host first, second;
  // Environment and Paths are shared by the whole process, so each round sets them again before
  // registering. Were the first round's folder kept anywhere, the second host would answer with
  // "first".
  for (auto [dir, host, marker] : {std::tuple{&firstDir, &first, "first"}, {&secondDir, &second, "second"}}) {
    EnvResult rec;
    rec.os = "linux";
    rec.appName = "Tolvex";
    rec.basePath = dir->str();
    Environment::get().init(rec);
    Paths::init(dir->str() + "/appdata", dir->str());
    writeText(dir->path / "appdata" / "logs" / "app_debug.log", std::string("[UPDATE:x] ") + marker);
    registerUpdateOperations(*host);
  }
  // Calls the operation by its registered name, so the registration is tested along with the log
  // reading.
  CallOutcome r = App::invoke(*second.app().find("GetUpdateLogs"), Json::array());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "[UPDATE:x] second");
}

}  // namespace tolvex
