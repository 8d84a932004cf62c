#include "update/updater.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "api/service_http.h"
#include "host.h"
#include "shell/build_settings.h"
#include "shell/code_signature.h"
#include "shell/debug_log.h"
#include "shell/env.h"
#include "shell/files_util.h"
#include "shell/paths.h"
#include "update/update_logic.h"
#include "shell/trace.h"
#include "shell/utf8_path.h"

namespace tolvex {
namespace fs = std::filesystem;

namespace {

std::tm localNow() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  return t;
}

std::string inFolder(const std::string& folder, const std::string& name) { return utf8Text(utf8Path(folder) / utf8Path(name)); }

// A fresh folder "<prefix><random digits>" in the system's temporary folder.
std::optional<std::string> makeTempFolder(const std::string& prefix, std::string& error) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    error = ec.message();
    return std::nullopt;
  }
  std::random_device rd;
  std::mt19937 gen(rd());
  std::uniform_int_distribution<unsigned> digits(0, 999999999);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = utf8Text(base / utf8Path(prefix + std::to_string(digits(gen))));
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    if (errno != EEXIST) {
      error = systemErrorText("mkdir", path, errno);
      return std::nullopt;
    }
  }
  error = "mkdir " + utf8Text(base / utf8Path(prefix)) + "*: file exists";
  return std::nullopt;
}

}  // namespace

// One install's identity and its logs.
struct Updater::Install {
  const Updater* updater;
  std::string id;
  std::string tag;
  std::string tempDir;

  void log(const char* level, const std::string& message) const {
    updater->hooks_.debugLog(tag + " " + level + ": " + message);
  }
  void info(const std::string& m) const { log("INFO", m); }
  void warn(const std::string& m) const { log("WARN", m); }
  void error(const std::string& m) const { log("ERROR", m); }
  // The critical log is written in every mode, the file opened anew for each line.
  void critical(const std::string& message) const {
    std::string folder = inFolder(updater->hooks_.appData, "logs");
    makeDirs(folder);
    appendWithSingleWrite(inFolder(folder, "app_critical.log"), criticalLogLine(localNow(), tag, message), 0644);
  }
  void criticalError(const std::string& message) const {
    critical(message);
    error(message);
  }
};

std::optional<UpdateInfo> Updater::CheckForUpdates(std::string& error) const {
  error.clear();
  const auto& log = hooks_.debugLog;
  log(std::string("Проверка обновлений, текущая версия: ") + kVersion);
  std::string host = settingText(hooks_.settings(), "apiHostPrimary");
  while (!host.empty() && host.back() == '/') host.pop_back();
  ServiceGet get;
  get.url = host + "/app/windows/x64";
  get.timeout = std::chrono::seconds(10);
  ServiceAnswer answer = serviceGet(get);
  if (!answer.answered) {
    error = "Get \"" + get.url + "\": " + answer.error;
    log("Ошибка при проверке обновлений: " + error);
    return std::nullopt;
  }
  if (answer.status != 200) {
    log("Сервер обновлений вернул код: " + std::to_string(answer.status));
    error = "сервер вернул статус " + std::to_string(answer.status);
    return std::nullopt;
  }
  Json body = Json::parse(answer.body, nullptr, false);
  UpdateInfo info;
  if (body.is_discarded() || !body.is_object()) {
    error = body.is_discarded() ? "invalid JSON in the update answer" : "the update answer is not a JSON object";
  } else {
    for (auto [key, out] : {std::pair{"version", &info.version}, {"platform", &info.platform}, {"url", &info.url}}) {
      auto it = body.find(key);
      if (it == body.end() || it->is_null()) continue;
      if (!it->is_string()) {
        error = std::string("the update answer's field \"") + key + "\" is not a text";
        break;
      }
      *out = it->get<std::string>();
    }
  }
  if (!error.empty()) {
    log("Ошибка при разборе ответа сервера: " + error);
    return std::nullopt;
  }
  log("Информация с сервера: версия " + info.version + ", URL " + info.url);
  if (isNewerVersion(kVersion, info.version)) {
    log("Доступно обновление до версии " + info.version);
    return info;
  }
  log("Обновление не требуется, текущая версия актуальна");
  return std::nullopt;
}

std::optional<std::string> Updater::download(Install& in, const std::string& url, const std::string& path) const {
  using Clock = std::chrono::steady_clock;
  in.info("Начало скачивания файла из " + url);
  if (url.empty() || url.find_first_of("\r\n") != std::string::npos) {
    std::string err = url.empty() ? "unsupported protocol scheme \"\"" : "invalid control character in URL";
    in.criticalError("Ошибка создания HTTP запроса: " + err);
    return err;
  }
  in.info("Отправка HTTP запроса...");

  const Clock::time_point start = Clock::now();
  Clock::duration toResponse{};
  Clock::time_point copyStart{};
  bool copying = false;
  int fd = -1;
  long long written = 0, lastLogged = 0, declared = -1;
  std::optional<std::string> refusal;  // a check of ours that stopped the download

  ServiceGet get;
  get.url = url;
  get.headers = {{"User-Agent", std::string("Tolvex-Updater/") + kVersion}, {"Accept", "*/*"}, {"Connection", "keep-alive"}};
  get.timeout = std::chrono::seconds(300);
  get.headerTimeout = std::chrono::seconds(30);
  get.onHeaders = [&](const ServiceAnswer& a) -> std::optional<std::string> {
    toResponse = Clock::now() - start;
    declared = a.declaredLength;
    in.info("Получен HTTP ответ: " + a.statusText + " (за " + formatDuration(toResponse) + ")");
    in.info("Заголовки ответа:");
    for (const auto& [name, value] : a.headers) in.info("  " + name + ": " + value);
    if (a.status != 200) return std::nullopt;  // judged once the answer's first bytes are in
    std::string type;
    for (const auto& [name, value] : a.headers)
      if (::strcasecmp(name.c_str(), "Content-Type") == 0) type = value;
    in.info("Тип содержимого: " + type);
    if (type.find("application/octet-stream") == std::string::npos &&
        type.find("application/x-msdownload") == std::string::npos &&
        type.find("application/exe") == std::string::npos)
      in.warn("Необычный Content-Type для исполняемого файла: " + type);
    in.info("Размер файла по заголовку Content-Length: " + std::to_string(declared) + " байт (" +
            formatBytes(declared) + ")");
    if (declared > 0) {
      std::error_code ec;
      fs::space_info space = fs::space(utf8Path(path).parent_path(), ec);
      // A volume that cannot be asked is not a reason to stop: a full disk then fails the copy.
      if (!ec && static_cast<unsigned long long>(declared) > space.available) {
        refusal = "Недостаточно места на диске. Требуется: " + formatBytes(declared) +
                  ", доступно: " + formatBytes(static_cast<long long>(space.available));
        in.criticalError(*refusal);
        return refusal;
      }
    }
    in.info("Создание файла: " + path);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      int err = errno;
      refusal = systemErrorText("open", path, err);
      in.criticalError("Ошибка создания файла: " + *refusal);
      if (err == EACCES || err == EPERM) in.error("Отказано в доступе. Проверьте права доступа.");
      if (err == EEXIST) in.error("Файл уже существует и не может быть перезаписан.");
      return refusal;
    }
    in.info("Начало копирования данных...");
    copying = true;
    copyStart = Clock::now();
    return std::nullopt;
  };
  get.onBody = [&](std::string_view chunk) -> std::optional<std::string> {
    for (size_t done = 0; done < chunk.size();) {
      ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return systemErrorText("write", path, errno);
      done += static_cast<size_t>(n);
    }
    written += static_cast<long long>(chunk.size());
    if (declared > 0) {
      double percent = static_cast<double>(written) / static_cast<double>(declared) * 100.0;
      if (lastLogged == 0 || percent - static_cast<double>(lastLogged) >= 10.0) {
        lastLogged = static_cast<long long>(percent);
        char line[160];
        std::snprintf(line, sizeof line, "Загружено %.0f%% (%lld / %lld байт)", percent, written, declared);
        hooks_.debugLog(line);  // without the update tag
      }
    }
    return std::nullopt;
  };

  ServiceAnswer answer = serviceGet(get);
  const Clock::time_point end = Clock::now();
  if (fd >= 0) ::close(fd);
  if (refusal) return refusal;
  if (!copying && !answer.answered) {
    if (answer.status == 0 || answer.status == 200) {
      // No answer at all: the transport failed.
      in.criticalError("Ошибка HTTP запроса: " + answer.error + " (за " + formatDuration(end - start) + ")");
      if (answer.refused || answer.error.find("dial tcp") != std::string::npos ||
          answer.error.find("onnect") != std::string::npos)
        in.error("Возможная проблема с сетевым подключением. Пожалуйста, проверьте подключение к интернету.");
      if (answer.timedOut || answer.error.find("timeout") != std::string::npos ||
          answer.error.find("timed out") != std::string::npos)
        in.error("Превышено время ожидания ответа от сервера. Возможно, сервер перегружен или у вас медленное соединение.");
      return answer.error;
    }
  }
  if (answer.status != 200) {
    std::string text = "Сервер вернул неожиданный статус: " + answer.statusText;
    in.criticalError(text);
    std::string head = answer.body.substr(0, 1024);
    if (!head.empty()) in.error("Тело ответа: " + head);
    return text;
  }
  if (!answer.answered) {
    in.criticalError("Ошибка при копировании данных: " + answer.error);
    return answer.error;
  }
  if (!copying) {
    // An empty 200 answer: the file is made all the same, so that the size check below judges it.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
    copyStart = end;
  }
  if (declared > 0 && written != declared)
    in.warn("Размер скачанного файла (" + std::to_string(written) + " байт) не соответствует ожидаемому (" +
            std::to_string(declared) + " байт)");
  const auto copyTime = end - copyStart;
  double seconds = std::chrono::duration<double>(copyTime).count();
  double speed = seconds > 0 ? static_cast<double>(written) / seconds : 0.0;
  const char* unit = "B";
  if (speed >= 1048576.0) {
    speed /= 1048576.0;
    unit = "MB";
  } else if (speed >= 1024.0) {
    speed /= 1024.0;
    unit = "KB";
  }
  char speedText[64];
  std::snprintf(speedText, sizeof speedText, "%.2f %s/сек", speed, unit);
  in.info("Загрузка завершена. Скачано " + formatBytes(written) + " за " + formatDuration(copyTime) + " (" +
          speedText + ")");
  std::error_code ec;
  auto size = fs::file_size(utf8Path(path), ec);
  if (ec) {
    std::string text = ec.message();
    in.criticalError("Не удалось получить информацию о скачанном файле: " + text);
    return text;
  }
  if (size == 0) {
    std::string text = "Скачанный файл имеет нулевой размер!";
    in.criticalError(text);
    return text;
  }
  in.info("Файл успешно скачан и сохранен. Размер файла: " + formatBytes(static_cast<long long>(size)));
  return std::nullopt;
}

InstallResult Updater::runScript(Install& in, const std::string& installer) const {
  std::string script = inFolder(in.tempDir, "update.bat");
  std::string text = updateScript({hooks_.appData, in.id, hooks_.exeName, installer, in.tempDir});
  if (auto err = writeFileWithMode(script, text, 0644)) {
    in.error("Ошибка при создании BAT-файла: " + *err);
    return {false, "Ошибка создания BAT-файла: " + *err, *err};
  }
  in.info("Запуск BAT-файла для обновления");
  if (auto err = hooks_.start({"cmd", {"/c", script}})) {
    in.error("Ошибка при запуске BAT-файла: " + *err);
    return {false, "Ошибка запуска BAT-файла: " + *err, *err};
  }
  in.info("BAT скрипт обновления успешно запущен, приложение будет перезапущено");
  return {true, "Обновление успешно запущено", std::nullopt};
}

InstallResult Updater::DownloadAndInstallUpdate(const std::string& url) const {
  Install in{this, "", "", ""};
  in.id = updateId(localNow());
  in.tag = updateTag(in.id);
  in.critical("Starting update from URL: " + url);
  in.info("Начало процесса обновления. URL: " + url);

  std::string error;
  auto temp = makeTempFolder("tolvex_update_" + in.id, error);
  if (!temp) {
    in.error("Ошибка создания временной директории: " + error);
    return {false, "Ошибка создания временной директории: " + error, error};
  }
  in.tempDir = *temp;
  in.info("Временная директория создана: " + in.tempDir);
  // Nothing has been started when an install fails: what it downloaded goes.
  auto fail = [&in](InstallResult r) {
    std::error_code ec;
    fs::remove_all(utf8Path(in.tempDir), ec);
    return r;
  };

  const std::string installer = inFolder(in.tempDir, installerFileName(url));
  in.info("Начинаем скачивание установщика из " + url);
  if (auto err = download(in, url, installer)) {
    in.error("Ошибка при скачивании установщика: " + *err);
    return fail({false, "Ошибка загрузки: " + *err, *err});
  }

  std::error_code ec;
  auto size = fs::file_size(utf8Path(installer), ec);
  if (ec || size == 0) {
    in.error("Скачанный файл имеет ошибку или нулевой размер");
    return fail({false, "Ошибка в скачанном файле", ec ? std::optional(ec.message()) : std::nullopt});
  }
  in.info("Установщик успешно скачан, размер: " + formatBytes(static_cast<long long>(size)));

  // Nothing runs an installer whose signature is not the configured publisher's.
  Json settings = hooks_.settings();
  auto refusal = verifyCodeSignature(installer, settingText(settings, "updatePublisher"),
                                     signatureOptionsFor(hooks_.devMode(), settingText(settings, kExtraCaSetting)));
  if (refusal) {
    in.criticalError("Ошибка проверки подписи установщика: " + *refusal);
    return fail({false, "Ошибка проверки подписи установщика: " + *refusal, std::nullopt});
  }
  in.info("Подпись установщика проверена");

  std::string launcher = inFolder(inFolder(hooks_.appData, "launcher"), "launcher.exe");
  if (fs::is_regular_file(utf8Path(launcher), ec)) {
    in.info("Найден лаунчер в AppData: " + launcher);
  } else if (launcher = inFolder(hooks_.programDir, "launcher.exe"); fs::is_regular_file(utf8Path(launcher), ec)) {
    in.info("Найден лаунчер в директории программы: " + launcher);
  } else {
    in.warn("Лаунчер не найден, используем запасной вариант с BAT-файлом");
    return runScript(in, installer);
  }
  in.info("Запуск лаунчера: " + launcher);
  if (auto err = hooks_.start({launcher, {installer, hooks_.exeName}})) {
    in.error("Ошибка при запуске лаунчера: " + *err);
    return runScript(in, installer);
  }
  in.info("Лаунчер успешно запущен, приложение будет перезапущено после обновления");
  return {true, "Обновление успешно запущено", std::nullopt};
}

std::string Updater::GetUpdateLogs() const {
  std::error_code ec;
  if (!fs::exists(utf8Path(hooks_.debugLogFile), ec)) return "Файл логов не найден";
  auto content = readWholeFile(hooks_.debugLogFile);
  if (!content) return "Ошибка чтения логов: " + content.error();
  return filterUpdateLogs(*content);
}

std::optional<std::string> Updater::OpenLogsFolder() const {
  std::string folder = inFolder(hooks_.appData, "logs");
  if (auto err = makeDirs(folder)) return err;
  return hooks_.start({hooks_.opener, {folder}});
}

void registerUpdateOperations(Host& host) {
  const auto& rec = Environment::get().record();
  static Updater updater({
      [] { return effectiveBuildSettings(Environment::get().devMode(), std::getenv(kSettingsOverrideVariable)); },
      [] { return Environment::get().devMode(); },
      Paths::appData(),
      rec.basePath,
      rec.appName,
      debugLogPath(rec.os, Paths::appData(), rec.basePath),
      [](const std::string& line) { ForceSaveLog(line); },
      [](const platform::Command& c) { return platform::startDetached(c); },
      rec.os == "windows" ? "explorer" : "xdg-open",
  });
  App& app = host.app();
  app.add("CheckForUpdates", [](const Json&) -> Json {
    std::string error;
    auto info = updater.CheckForUpdates(error);
    if (!error.empty()) throw OperationError(error);
    if (!info) return Json();
    return Json{{"version", info->version}, {"platform", info->platform}, {"url", info->url}};
  });
  app.add("GetAppVersion", [](const Json&) { return Json(kVersion); });
  app.add("GetUpdateLogs", [](const Json&) { return Json(updater.GetUpdateLogs()); });
  app.add("OpenLogsFolder", [](const Json&) -> Json {
    if (auto err = updater.OpenLogsFolder()) throw OperationError(*err);
    return Json();
  });
  app.add("DownloadAndInstallUpdate", [](const Json& args) -> Json {
    std::string url = argString(args, 0);
    traceLine(std::string("DownloadAndInstallUpdate: ") + url);
    InstallResult r = updater.DownloadAndInstallUpdate(url);
    if (r.error) throw OperationError(*r.error);
    return Json{{"flag", r.flag}, {"data", r.data}};
  });
}

}  // namespace tolvex
