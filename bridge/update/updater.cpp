/*
 * Asks the server for a newer version, downloads its installer, verifies the signature and hands
 * the installer to a launcher or, without one, to a generated command script. Updater reaches
 * settings, logs, paths and process starts through its hooks, which registerUpdateOperations fills
 * before it adds the operations to the host. One install runs in a fixed order: id and tag,
 * temporary folder, download, size check, hold and signature check, start. Install carries the
 * identity and logging of that run, and InstallerDownload the state its HTTP callbacks share.
 */
#include "update/updater.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "api/service_http.h"
#include "host.h"
#include "shell/build_settings.h"
#include "shell/code_signature.h"
#include "shell/debug_log.h"
#include "shell/env.h"
#include "shell/files_util.h"
#include "platform/file_hold.h"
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

// An absolute `name` would replace `folder` altogether, as the path operator does, so `name` has
// to be relative.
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
    // mkdir tests and creates in one step, so a folder that already exists is not taken over.
    // EEXIST leads to another random number, while any other error ends the search at once, since
    // a new name would not help.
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
  // Not owned: the Updater must outlive the install, because every log line goes through its
  // hooks.
  const Updater* updater;
  std::string id;
  std::string tag;
  std::string tempDir;

  // The tag stands in each line so that filterUpdateLogs, which keeps lines holding "[UPDATE",
  // finds them again.
  void log(const char* level, const std::string& message) const {
    updater->hooks_.debugLog(tag + " " + level + ": " + message);
  }
  void info(const std::string& m) const { log("INFO", m); }
  void warn(const std::string& m) const { log("WARN", m); }
  void error(const std::string& m) const { log("ERROR", m); }
  // The critical log is written in every mode, the file opened anew for each line.
  void critical(const std::string& message) const {
    // Neither the folder's creation nor the append is checked, so a critical log that cannot be
    // written does not stop the install.
    std::string folder = inFolder(updater->hooks_.appData, "logs");
    makeDirs(folder);
    appendWithSingleWrite(inFolder(folder, "app_critical.log"), criticalLogLine(localNow(), tag, message), 0644);
  }
  void criticalError(const std::string& message) const {
    critical(message);
    error(message);
  }
};

// An empty result has two meanings, and `error` tells them apart: no text means there is nothing
// newer, a text means the check failed. That is why `error` is cleared first; a leftover text
// would turn a good answer into a failure for the caller.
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
  // With exceptions switched off, broken JSON comes back as a discarded value and takes the same
  // error path as a wrong field type.
  Json body = Json::parse(answer.body, nullptr, false);
  UpdateInfo info;
  if (body.is_discarded() || !body.is_object()) {
    error = body.is_discarded() ? "invalid JSON in the update answer" : "the update answer is not a JSON object";
  } else {
    // A missing or null field stays empty; the first field of another type ends the loop with an
    // error. An answer without a version then counts as no update: the empty text is one piece
    // worth 0, which is not above a current first number of, say, 1.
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

namespace {

// Each header once, its values joined by ", ", in the order the names first came; names match
// without regard to case, as HTTP's do.
std::vector<std::pair<std::string, std::string>> joinedHeaders(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  // The spelling that came first is kept: "Accept-Ranges: a" followed by "accept-ranges: b"
  // becomes "Accept-Ranges: a, b".
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : headers) {
    auto same = [&](const auto& h) { return ::strcasecmp(h.first.c_str(), name.c_str()) == 0; };
    if (auto it = std::find_if(out.begin(), out.end(), same); it != out.end())
      it->second += ", " + value;
    else
      out.emplace_back(name, value);
  }
  return out;
}

// The units step by 1024: 3145728 bytes in 2 seconds are 1572864 per second, which is above
// 1048576, so the text is "1.50 MB/сек". A time of zero gives a speed of 0 instead of a division
// by zero.
std::string speedText(long long bytes, std::chrono::steady_clock::duration time) {
  const double seconds = std::chrono::duration<double>(time).count();
  double speed = seconds > 0 ? static_cast<double>(bytes) / seconds : 0.0;
  const char* unit = "B";
  if (speed >= 1048576.0) {
    speed /= 1048576.0;
    unit = "MB";
  } else if (speed >= 1024.0) {
    speed /= 1024.0;
    unit = "KB";
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %s/сек", speed, unit);
  return text;
}

}  // namespace

// One installer download, its steps in the order they happen: the answer's headers are judged
// and the file made (headersIn), the body copied into it (chunkIn), and the outcome judged and
// logged once the exchange has ended (finish).
class Updater::InstallerDownload {
 public:
  using Clock = std::chrono::steady_clock;

  // Keeps references to the updater and the install, so both must outlive this object; the path is
  // its own.
  InstallerDownload(const Updater& updater, const Install& in, std::string path)
      : updater_(updater), in_(in), path_(std::move(path)) {}
  // Closes the file if run() was left before it did so, for example by an exception. Copying is
  // switched off because two objects would close the same descriptor.
  ~InstallerDownload() { closeFile(); }
  InstallerDownload(const InstallerDownload&) = delete;
  InstallerDownload& operator=(const InstallerDownload&) = delete;

  std::optional<std::string> run(const std::string& url) {
    in_.info("Начало скачивания файла из " + url);
    // An unusable address stops here, before a request is made; a line break inside it could
    // otherwise end the request line early.
    if (url.empty() || url.find_first_of("\r\n") != std::string::npos) {
      std::string err = url.empty() ? "unsupported protocol scheme \"\"" : "invalid control character in URL";
      in_.criticalError("Ошибка создания HTTP запроса: " + err);
      return err;
    }
    in_.info("Отправка HTTP запроса...");
    ServiceGet get;
    get.url = url;
    get.headers = {{"User-Agent", std::string("Tolvex-Updater/") + kVersion}, {"Accept", "*/*"}, {"Connection", "keep-alive"}};
    get.timeout = std::chrono::seconds(300);
    get.headerTimeout = std::chrono::seconds(30);
    // Both callbacks work on this object's fields during serviceGet. An empty result lets the
    // exchange go on; a text stops it.
    get.onHeaders = [this](const ServiceAnswer& a) { return headersIn(a); };
    get.onBody = [this](std::string_view chunk) { return chunkIn(chunk); };
    // Set before the request, because headersIn measures the response time from it.
    start_ = Clock::now();
    ServiceAnswer answer = serviceGet(get);
    const Clock::time_point end = Clock::now();
    // Closing comes before finish(), which reads the file's size from the disk and treats a failed
    // close as a failed copy.
    const bool closed = closeFile();
    // A refusal was already logged by refuse() and goes before whatever error the broken-off
    // exchange reports.
    if (refusal_) return refusal_;
    return finish(answer, end, closed);
  }

 private:
  // The final answer's headers are in: log them, and for a 200 check the room and make the file.
  std::optional<std::string> headersIn(const ServiceAnswer& a) {
    in_.info("Получен HTTP ответ: " + a.statusText + " (за " + formatDuration(Clock::now() - start_) + ")");
    in_.info("Заголовки ответа:");
    for (const auto& [name, value] : joinedHeaders(a.headers)) in_.info("  " + name + ": " + value);
    if (a.status != 200) return std::nullopt;  // judged once the answer's first bytes are in
    // A length of zero or less counts as unknown: the room check, the progress lines and the final
    // size comparison are then skipped.
    declared_ = a.declaredLength;
    std::string type;
    // When the header is repeated, the last value wins. The type only decides whether a warning is
    // logged; it does not stop the download.
    for (const auto& [name, value] : a.headers)
      if (::strcasecmp(name.c_str(), "Content-Type") == 0) type = value;
    in_.info("Тип содержимого: " + type);
    if (type.find("application/octet-stream") == std::string::npos &&
        type.find("application/x-msdownload") == std::string::npos &&
        type.find("application/exe") == std::string::npos)
      in_.warn("Необычный Content-Type для исполняемого файла: " + type);
    in_.info("Размер файла по заголовку Content-Length: " + std::to_string(declared_) + " байт (" +
             formatBytes(declared_) + ")");
    if (declared_ > 0) {
      std::error_code ec;
      fs::space_info space = fs::space(utf8Path(path_).parent_path(), ec);
      // A volume that cannot be asked is not a reason to stop: a full disk then fails the copy.
      if (!ec && static_cast<unsigned long long>(declared_) > space.available)
        return refuse("Недостаточно места на диске. Требуется: " + formatBytes(declared_) +
                      ", доступно: " + formatBytes(static_cast<long long>(space.available)));
    }
    in_.info("Создание файла: " + path_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) {
      // Saved at once, since the logging inside refuse() may change errno before the tests below
      // need it.
      const int err = errno;
      auto refused = refuse(systemErrorText("open", path_, err), "Ошибка создания файла: ");
      if (err == EACCES || err == EPERM) in_.error("Отказано в доступе. Проверьте права доступа.");
      if (err == EEXIST) in_.error("Файл уже существует и не может быть перезаписан.");
      return refused;
    }
    in_.info("Начало копирования данных...");
    // Set only after the file is open, because finish() reads a value here as the sign that the
    // file was made.
    copyStart_ = Clock::now();
    return std::nullopt;
  }

  // A piece of a 200 answer's body: into the file, through the progress counter.
  std::optional<std::string> chunkIn(std::string_view chunk) {
    // A failed write leaves refusal_ unset, unlike refuse(), so run() goes on to finish(), which
    // logs the outcome.
    if (int e = writeAll(fd_, chunk)) return systemErrorText("write", path_, e);
    written_ += static_cast<long long>(chunk.size());
    if (declared_ > 0) {
      const double percent = static_cast<double>(written_) / static_cast<double>(declared_) * 100.0;
      // With 1000 bytes declared and a first chunk of 50, 5% is logged and remembered; the next
      // line then comes once 150 bytes, 15%, are in. Only the whole percent is remembered, so 5.9
      // is kept as 5.
      if (lastLogged_ == 0 || percent - static_cast<double>(lastLogged_) >= 10.0) {
        lastLogged_ = static_cast<long long>(percent);
        char line[160];
        std::snprintf(line, sizeof line, "Загружено %.0f%% (%lld / %lld байт)", percent, written_, declared_);
        updater_.hooks_.debugLog(line);  // without the update tag
      }
    }
    return std::nullopt;
  }

  // The exchange has ended: a transport failure, another status, a failed copy, or the file.
  std::optional<std::string> finish(const ServiceAnswer& answer, Clock::time_point end, bool closed) {
    const bool fileMade = copyStart_ != Clock::time_point{};
    // Covers exchanges that broke before the file existed. An unanswered exchange that did bring
    // another status falls through to the status report below, and one that broke after the file
    // was made is reported as a failed copy.
    if (!answer.answered && !fileMade && (answer.status == 0 || answer.status == 200)) {
      in_.criticalError("Ошибка HTTP запроса: " + answer.error + " (за " + formatDuration(end - start_) + ")");
      // These two tests only add hints to the log; the caller gets answer.error either way.
      // "onnect" matches both "Connect" and "connect".
      if (answer.refused || answer.error.find("dial tcp") != std::string::npos ||
          answer.error.find("onnect") != std::string::npos)
        in_.error("Возможная проблема с сетевым подключением. Пожалуйста, проверьте подключение к интернету.");
      if (answer.timedOut || answer.error.find("timeout") != std::string::npos ||
          answer.error.find("timed out") != std::string::npos)
        in_.error("Превышено время ожидания ответа от сервера. Возможно, сервер перегружен или у вас медленное соединение.");
      return answer.error;
    }
    if (answer.status != 200) {
      std::string text = "Сервер вернул неожиданный статус: " + answer.statusText;
      in_.criticalError(text);
      // Only the first 1024 bytes are logged, which keeps a long error page out of the log.
      std::string head = answer.body.substr(0, 1024);
      if (!head.empty()) in_.error("Тело ответа: " + head);
      return text;
    }
    std::optional<std::string> copyError;
    if (!answer.answered)
      copyError = answer.error;
    else if (!closed)
      copyError = systemErrorText("close", path_, closeErrno_);
    if (copyError) {
      in_.criticalError("Ошибка при копировании данных: " + *copyError);
      return copyError;
    }
    // A differing length is only a warning and does not fail the download;
    // DownloadAndInstallUpdate still checks the signature before the installer is started.
    if (declared_ > 0 && written_ != declared_)
      in_.warn("Размер скачанного файла (" + std::to_string(written_) + " байт) не соответствует ожидаемому (" +
               std::to_string(declared_) + " байт)");
    // Counted from the file's creation, so the wait for the headers does not lower the reported
    // speed.
    const auto copyTime = end - copyStart_;
    in_.info("Загрузка завершена. Скачано " + formatBytes(written_) + " за " + formatDuration(copyTime) + " (" +
             speedText(written_, copyTime) + ")");
    std::error_code ec;
    auto size = fs::file_size(utf8Path(path_), ec);
    if (ec) {
      std::string text = ec.message();
      in_.criticalError("Не удалось получить информацию о скачанном файле: " + text);
      return text;
    }
    if (size == 0) {
      std::string text = "Скачанный файл имеет нулевой размер!";
      in_.criticalError(text);
      return text;
    }
    in_.info("Файл успешно скачан и сохранен. Размер файла: " + formatBytes(static_cast<long long>(size)));
    return std::nullopt;
  }

  // A check of ours stops the download with `text`, logged as critical.
  std::optional<std::string> refuse(std::string text, const std::string& logPrefix = "") {
    // Kept in a field because the text has to last until serviceGet returns and run() can hand it
    // on. The prefix goes to the log only.
    refusal_ = std::move(text);
    in_.criticalError(logPrefix + *refusal_);
    return refusal_;
  }

  // False when closing reported an error (the data may not have reached the disk).
  bool closeFile() {
    // May be called twice: run() closes the file and the destructor then finds -1. The descriptor
    // is forgotten even when closing fails, since its number may already belong to another file;
    // the errno is kept for finish().
    if (fd_ < 0) return true;
    const bool ok = ::close(fd_) == 0;
    if (!ok) closeErrno_ = errno;
    fd_ = -1;
    return ok;
  }

  const Updater& updater_;
  const Install& in_;
  const std::string path_;
  Clock::time_point start_{};
  Clock::time_point copyStart_{};  // set once the file is made
  int fd_ = -1;
  int closeErrno_ = 0;
  long long written_ = 0, lastLogged_ = 0, declared_ = -1;
  std::optional<std::string> refusal_;  // a check of ours that stopped the download
};

// A failed download may leave a partial file; the caller removes it together with the temporary
// folder.
std::optional<std::string> Updater::download(const Install& in, const std::string& url, const std::string& path) const {
  return InstallerDownload(*this, in, path).run(url);
}

// The way without a launcher: a script is written into the temporary folder and started on its
// own. It ends the program with taskkill, runs the installer and removes that folder at its end,
// so after a successful start the folder must be left in place.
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
  // The id comes before the tag made from it, and both before the first log line, which carries
  // the tag.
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

  // installerFileName gives one name without separators, or the default for names such as "..", so
  // the file lands directly in the temporary folder.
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
    // The third value decides how the failure reaches the caller of the operation: with a text the
    // operation throws, without one it returns the flag false and the message as data. An
    // unreadable size does the first, an empty file the second.
    return fail({false, "Ошибка в скачанном файле", ec ? std::optional(ec.message()) : std::nullopt});
  }
  in.info("Установщик успешно скачан, размер: " + formatBytes(static_cast<long long>(size)));

  // Nothing runs an installer whose signature is not the configured publisher's. The temporary
  // folder may be writable by the user's other programs: the file is held unchanged from before
  // the check until this program ends, and the launcher holds it and checks it again before it
  // runs it.
  platform::FileHold hold;
  Json settings = hooks_.settings();
  auto refusal = hold.take(installer);
  if (!refusal)
    refusal = verifyCodeSignature(installer, settingText(settings, "updatePublisher"),
                                  signatureOptionsFor(hooks_.devMode(), settingText(settings, kExtraCaSetting)));
  if (refusal) {
    hold.release();  // the refused file goes with its folder
    in.criticalError("Ошибка проверки подписи установщика: " + *refusal);
    return fail({false, "Ошибка проверки подписи установщика: " + *refusal, std::nullopt});
  }
  in.info("Подпись установщика проверена");
  hold.keepUntilExit();

  std::string launcher = inFolder(inFolder(hooks_.appData, "launcher"), "launcher.exe");
  // The application-data folder is tried before the program folder. A query that fails counts as
  // "no launcher here", since this overload reports through `ec` instead of throwing.
  if (fs::is_regular_file(utf8Path(launcher), ec)) {
    in.info("Найден лаунчер в AppData: " + launcher);
  } else if (launcher = inFolder(hooks_.programDir, "launcher.exe"); fs::is_regular_file(utf8Path(launcher), ec)) {
    in.info("Найден лаунчер в директории программы: " + launcher);
  } else {
    in.warn("Лаунчер не найден, используем запасной вариант с BAT-файлом");
    return runScript(in, installer);
  }
  in.info("Запуск лаунчера: " + launcher);
  // A launcher that cannot be started does not end the update: the same verified installer goes to
  // the script instead.
  if (auto err = hooks_.start({launcher, {installer, hooks_.exeName}})) {
    in.error("Ошибка при запуске лаунчера: " + *err);
    return runScript(in, installer);
  }
  in.info("Лаунчер успешно запущен, приложение будет перезапущено после обновления");
  return {true, "Обновление успешно запущено", std::nullopt};
}

// Failures come back as readable texts in place of the log, so the operation built on this does
// not throw for them.
std::string Updater::GetUpdateLogs() const {
  std::error_code ec;
  if (!fs::exists(utf8Path(hooks_.debugLogFile), ec)) return "Файл логов не найден";
  auto content = readWholeFile(hooks_.debugLogFile);
  if (!content) return "Ошибка чтения логов: " + content.error();
  return filterUpdateLogs(*content);
}

std::optional<std::string> Updater::OpenLogsFolder() const {
  std::string folder = inFolder(hooks_.appData, "logs");
  // The folder may not exist before the first log line is written, so it is made before the opener
  // is pointed at it.
  if (auto err = makeDirs(folder)) return err;
  return hooks_.start({hooks_.opener, {folder}});
}

void registerUpdateOperations(Host& host) {
  // Settings and dev mode are asked anew at each use, while the paths and the program name are
  // fixed here. The operations that need the updater each capture the shared pointer, which keeps
  // it alive for as long as they exist.
  const auto& rec = Environment::get().record();
  // Held by the host's own operations, with the paths of this registration.
  auto updater = std::make_shared<const Updater>(Updater::Hooks{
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
  app.add("CheckForUpdates", [updater](const Json&) -> Json {
    std::string error;
    auto info = updater->CheckForUpdates(error);
    if (!error.empty()) throw OperationError(error);
    // A null answer tells the caller that nothing newer is offered; a failed check has already
    // thrown above.
    if (!info) return Json();
    return Json{{"version", info->version}, {"platform", info->platform}, {"url", info->url}};
  });
  app.add("GetAppVersion", [](const Json&) { return Json(kVersion); });
  app.add("GetUpdateLogs", [updater](const Json&) { return Json(updater->GetUpdateLogs()); });
  app.add("OpenLogsFolder", [updater](const Json&) -> Json {
    if (auto err = updater->OpenLogsFolder()) throw OperationError(*err);
    return Json();
  });
  app.add("DownloadAndInstallUpdate", [updater](const Json& args) -> Json {
    std::string url = argString(args, 0);
    traceLine(std::string("DownloadAndInstallUpdate: ") + url);
    InstallResult r = updater->DownloadAndInstallUpdate(url);
    if (r.error) throw OperationError(*r.error);
    return Json{{"flag", r.flag}, {"data", r.data}};
  });
}

}  // namespace tolvex
