/*
 * The modem core's AT service: the command table and its interpreter, the
 * AT client's wire form on RPC client 3 (start, command, acknowledgement,
 * response, notification), +CMEE final results, the scenario section "at"
 * and the records tests read.
 */
#include <cJSON.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <utility>

#include "at_internal.h"
#include "sim_modem/at.h"
#include "late_queue.h"
#include "sim_modem/modem.h"

namespace sim_modem_at {

// This and the two functions below hold their object as a local static. It is built on first use,
// so code that runs during static initialisation can use it whatever the order of the source
// files.
std::recursive_mutex &lock() {
  static std::recursive_mutex m;
  return m;
}
config &cfg() {
  static config c;
  return c;
}
run_state &state() {
  static run_state s;
  return s;
}

}  // namespace sim_modem_at

namespace {

using namespace sim_modem_at;

constexpr uint16_t kClientAt = 3;
constexpr uint16_t kAtCmd = 1;
constexpr uint16_t kAtAck = 2;
constexpr uint16_t kAtResponse = 3;
constexpr uint16_t kAtNotification = 4;
constexpr uint16_t kAtClientStart = 5;
// Requests whose first parameter word differs are ignored, and each message sent from here carries
// it.
constexpr uint32_t kAtParam = 0xA7;
// Bounds the command history and the notification record, each on its own.
constexpr size_t kRecordMax = 256;
constexpr char kPlainError[] = "ERROR\r\n";
/* 3GPP TS 27.007 error code: incorrect parameters. */
constexpr int kCmeIncorrectParameters = 50;

// The keys are upper case: sim_modem_at_register converts them and find_locked compares them with
// the upper-case line. Use it with the lock held.
std::map<std::string, sim_modem_at_handler> &table() {
  static std::map<std::string, sim_modem_at_handler> t;
  return t;
}
// Observers are added and not removed, so what an observer refers to has to outlive the service.
std::vector<std::function<void(int)>> &cfun_observers() {
  static std::vector<std::function<void(int)>> v;
  return v;
}
std::deque<std::string> g_history;
std::deque<std::string> g_notifications;
// While set, finished responses collect in g_held instead of being sent;
// sim_modem_at_responses_hold(false) sends them in order.
bool g_hold;
std::deque<std::string> g_held;
/* Late answers of a stalled modem; guarded by lock(). */
void late_flush();
late_queue g_late{late_flush};

std::string upper(std::string s) {
  // The character goes in as unsigned because toupper is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

bool continues_name(char c) {
  // A character listed here means the name goes on: "AT+CFUNX" is not "AT+CFUN", whereas '=' and
  // '?' end a name.
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("+%#&_", c) != nullptr;
}

void record(std::deque<std::string> &d, const std::string &s) {
  d.push_back(s);
  // With 256 entries present, the next one pushes out the oldest.
  if (d.size() > kRecordMax) {
    d.pop_front();
  }
}

/* The handler for a line: the longest name the line starts with and that
 * is not continued by a name character. Invoked with the lock held. */
sim_modem_at_handler find_locked(const std::string &line) {
  const std::string u = upper(line);
  const sim_modem_at_handler *best = nullptr;
  size_t best_len = 0;
  for (const auto &[name, handler] : table()) {
    // For a line shorter than the name, compare() sees only what the line has and reports a
    // difference, so no length check is needed first.
    if (name.size() < best_len || u.compare(0, name.size(), name) != 0) {
      continue;
    }
    // For "AT+CFUN=1" the entry "AT" is dropped here because '+' follows it, while "AT+CFUN" is
    // followed by '=' and stays.
    if (u.size() > name.size() && continues_name(u[name.size()])) {
      continue;
    }
    best = &handler;
    best_len = name.size();
  }
  // Returns a copy, so the caller can run the handler after releasing the lock even if the entry
  // is replaced meanwhile. No match gives an empty handler, which the caller has to test for.
  return best ? *best : sim_modem_at_handler{};
}

/* The line as sent: up to its NUL, without trailing CR and LF. */
std::string line_of(std::span<const uint8_t> data) {
  const auto *text = reinterpret_cast<const char *>(data.data());
  // strnlen stops at the end of the data, so a request without a terminating NUL is read within
  // its bounds.
  std::string line(text, strnlen(text, data.size()));
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) {
    line.pop_back();
  }
  return line;
}

void send_text(uint16_t msg_id, const std::string &text) {
  const uint32_t param = kAtParam;
  // The size includes the NUL that c_str() guarantees, so the client receives a terminated text.
  sim_modem_send(kClientAt, msg_id, {reinterpret_cast<const uint8_t *>(&param), 4},
                 {reinterpret_cast<const uint8_t *>(text.c_str()), text.size() + 1});
}

void send_ack() {
  const uint32_t param = kAtParam;
  // An acknowledgement carries the parameter word and no text; the answer follows in a message of
  // its own.
  sim_modem_send(kClientAt, kAtAck, {reinterpret_cast<const uint8_t *>(&param), 4});
}

/* Sends the late answers that are due. Modem thread. */
void late_flush() {
  // Filled under the lock and sent after its release, so no send happens while the lock is held.
  std::vector<std::string> due;
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    due = g_late.take_due();
  }
  for (const std::string &text : due) {
    send_text(kAtResponse, text);
  }
}

/* True when the modem answers this line late or never. Invoked with the
 * lock held. */
bool stalls_locked(const std::string &line) {
  const std::string &from = cfg().stall_from;
  // A plain prefix test without the name check of find_locked: "at+c" stalls both AT+CFUN and
  // AT+CEREG. An empty prefix would match every line, hence the first condition.
  return !from.empty() && upper(line).compare(0, from.size(), upper(from)) == 0;
}

/* The service of client 3. Modem thread. */
void at_service(sim_modem_request &req) {
  if (req.param_word(0) != kAtParam) {
    return;
  }
  switch (req.msg_id) {
    case kAtClientStart: {
      std::lock_guard<std::recursive_mutex> g(lock());
      run_reset_locked();
      // Responses held from the previous run are dropped, so they cannot reach the client after
      // its restart. The hold itself stays as it was set.
      g_held.clear();
    }
      send_ack();
      break;
    case kAtCmd: {
      // Sent before the command is executed, so the acknowledgement precedes the response and
      // whatever the handler sends itself.
      send_ack();
      const std::string line = line_of(req.data);
      // The command runs even when its answer will be delayed, held or dropped: its state changes
      // and its history entry are made in all cases. The lock is not held here, since
      // sim_modem_at_execute takes it for the lookup and the handler takes it again.
      std::string response = sim_modem_at_execute(line);
      std::unique_lock<std::recursive_mutex> g(lock());
      // Stalling goes before holding, so a stalled answer does not land in g_held. With a negative
      // stall_ms the response is simply discarded.
      if (stalls_locked(line)) {
        if (cfg().stall_ms >= 0) {
          g_late.add_in(cfg().stall_ms, std::move(response));
        }
      } else if (g_hold) {
        g_held.push_back(std::move(response));
      } else {
        // Released early so that the send runs without the lock, as for the other messages.
        g.unlock();
        send_text(kAtResponse, response);
      }
      break;
    }
    default:
      break;
  }
}

// Returns false so that a caller can report and leave in one statement; error may be null.
bool fail(std::string *error, const std::string &why) {
  if (error) {
    *error = why;
  }
  return false;
}

bool read_text(const cJSON *obj, const char *key, std::string *out, std::string *error) {
  const cJSON *item = cJSON_GetObjectItemCaseSensitive(obj, key);
  // A missing key is no failure: the output keeps the default that is already in it.
  if (!item) {
    return true;
  }
  if (!cJSON_IsString(item)) {
    return fail(error, std::string(key) + ": not a text");
  }
  *out = item->valuestring;
  return true;
}

/* The section's loader runs on every scenario load, also without one. */
const bool g_section_registered = [] {
  // Runs during static initialisation; the constant's only job is to carry this call.
  sim_modem_scenario_section_register("at", config_load);
  return true;
}();

}  // namespace

namespace sim_modem_at {

bool config_load(const std::string &json, std::string *error) {
  // Everything is read into a copy that starts from the defaults and replaces the configuration
  // only at the end, so a section with an error leaves the old one in force. The run state is not
  // touched: a new system_mode shows after the next run_reset_locked, a new registration when LTE
  // is next switched on.
  config c;
  if (!json.empty()) {
    // Owned by the pointer, so each of the early returns below frees the tree.
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(json.c_str()), cJSON_Delete);
    if (!root || !cJSON_IsObject(root.get())) {
      return fail(error, "not an object");
    }
    const cJSON *o = root.get();
    if (!read_text(o, "manufacturer", &c.manufacturer, error) || !read_text(o, "model", &c.model, error) ||
        !read_text(o, "revision", &c.revision, error) || !read_text(o, "imei", &c.imei, error) ||
        !read_text(o, "tac", &c.tac, error) || !read_text(o, "cell_id", &c.cell_id, error)) {
      return false;
    }
    if (const cJSON *reg = cJSON_GetObjectItemCaseSensitive(o, "registration")) {
      static const std::map<std::string, int> kStats = {{"home", 1}, {"roaming", 5}, {"searching", 2}, {"denied", 3}};
      // A value that is no string is treated like an unknown word, so the one check below covers
      // both.
      auto it = cJSON_IsString(reg) ? kStats.find(reg->valuestring) : kStats.end();
      if (it == kStats.end()) {
        return fail(error, "registration: not home, roaming, searching or denied");
      }
      c.registered_stat = it->second;
    }
    if (!read_text(o, "stall_from", &c.stall_from, error)) {
      return false;
    }
    if (const cJSON *ms = cJSON_GetObjectItemCaseSensitive(o, "stall_ms")) {
      if (!cJSON_IsNumber(ms)) {
        return fail(error, "stall_ms: not a number");
      }
      c.stall_ms = ms->valueint;
    }
    if (const cJSON *act = cJSON_GetObjectItemCaseSensitive(o, "act")) {
      if (!cJSON_IsNumber(act)) {
        return fail(error, "act: not a number");
      }
      c.act = act->valueint;
    }
    if (const cJSON *mode = cJSON_GetObjectItemCaseSensitive(o, "system_mode")) {
      if (!cJSON_IsArray(mode) || cJSON_GetArraySize(mode) != 4) {
        return fail(error, "system_mode: not a list of four numbers");
      }
      for (int i = 0; i < 4; i++) {
        const cJSON *v = cJSON_GetArrayItem(mode, i);
        if (!cJSON_IsNumber(v)) {
          return fail(error, "system_mode: not a list of four numbers");
        }
        c.system_mode[i] = v->valueint;
      }
    }
  }
  std::lock_guard<std::recursive_mutex> g(lock());
  cfg() = c;
  return true;
}

void run_reset_locked() {
  // Sets the status without stat_set_locked, so a modem start sends no +CEREG notification. The
  // copy that follows is needed because run_state has a system mode default of its own, which
  // would hide the configured one.
  state() = run_state{};
  std::copy(std::begin(cfg().system_mode), std::end(cfg().system_mode), state().system_mode);
}

void stat_set_locked(int stat) {
  run_state &s = state();
  // Setting the same status again sends nothing.
  if (s.stat == stat) {
    return;
  }
  // Stored before the level is looked at, so that reads see the new status even with notifications
  // off.
  s.stat = stat;
  if (s.cereg_n == 0) {
    return;
  }
  // Unlike the answer to a read, a notification leaves out the level: status 1 at level 1 is
  // "+CEREG: 1", and from level 2 the location follows.
  std::string text = "+CEREG: " + std::to_string(stat);
  if (s.cereg_n >= 2 && (stat == 1 || stat == 5)) {
    text += ",\"" + cfg().tac + "\",\"" + cfg().cell_id + "\"," + std::to_string(cfg().act);
  }
  // The finished text goes into the job by value, so a later change of status or configuration
  // does not alter it.
  text += "\r\n";
  /* After the job in hand: behind the response of the command. */
  sim_modem_post([text] { sim_modem_at_notify(text); });
}

void cfun_changed(int mode) {
  sim_modem_post([mode] {
    std::vector<std::function<void(int)>> observers;
    {
      std::lock_guard<std::recursive_mutex> g(lock());
      // The list is copied under the lock and called without it, so an observer may itself
      // register another or use the AT functions from a different thread's point of view without
      // blocking on this one.
      observers = cfun_observers();
    }
    for (auto &o : observers) {
      o(mode);
    }
  });
}

}  // namespace sim_modem_at

void sim_modem_at_register(const std::string &name, sim_modem_at_handler handler) {
  std::lock_guard<std::recursive_mutex> g(lock());
  // An empty handler removes the command; any other replaces the entry of that name, built-in ones
  // included.
  if (handler) {
    table()[upper(name)] = std::move(handler);
  } else {
    table().erase(upper(name));
  }
}

void sim_modem_at_service_install(void) {
  commands_register();
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    run_reset_locked();
    g_hold = false;
    g_held.clear();
  }
  // Comes last, so the commands and a fresh run state are in place before the first request can
  // arrive.
  sim_modem_service_register(kClientAt, at_service);
}

std::string sim_modem_at_ok(void) { return "OK\r\n"; }

std::string sim_modem_at_error(void) { return sim_modem_at_cme_error(kCmeIncorrectParameters); }

std::string sim_modem_at_cme_error(int code) {
  std::lock_guard<std::recursive_mutex> g(lock());
  // The numbered form needs AT+CMEE=1. After a modem start cmee is 0 and each error reads "ERROR".
  return state().cmee ? "+CME ERROR: " + std::to_string(code) + "\r\n" : std::string(kPlainError);
}

std::string sim_modem_at_cms_error(int code) {
  std::lock_guard<std::recursive_mutex> g(lock());
  return state().cmee ? "+CMS ERROR: " + std::to_string(code) + "\r\n" : std::string(kPlainError);
}

bool sim_modem_at_parse(const std::string &line, size_t name_len, sim_modem_at_args *out) {
  *out = {};
  // Needed before substr, which throws when the start lies beyond the end of the string.
  if (line.size() < name_len) {
    return false;
  }
  std::string rest = line.substr(name_len);
  if (rest.empty()) {
    return true;
  }
  if (rest == "?") {
    out->form = sim_modem_at_args::READ;
    return true;
  }
  if (rest == "=?") {
    out->form = sim_modem_at_args::TEST;
    return true;
  }
  // After "=", a '?' is accepted only as the whole rest, which was handled above; "=?1" is
  // refused.
  if (rest[0] != '=' || (rest.size() > 1 && rest[1] == '?')) {
    return false;
  }
  out->form = sim_modem_at_args::SET;
  std::string param;
  bool quoted = false;
  // Stays true from the opening quote to the next separating comma, which tells a closed quoted
  // parameter from an unquoted one.
  bool was_quoted = false;
  // The text =1,"a,b", yields three parameters: 1, then a,b with its comma kept because it stands
  // inside quotes, then an empty one after the last comma.
  for (size_t i = 1; i < rest.size(); i++) {
    const char c = rest[i];
    if (c == '"') {
      // A quote may open only at the very start of a parameter: ab"c" and "a""b" are both refused.
      if (!quoted && (was_quoted || !param.empty())) {
        return false;
      }
      quoted = !quoted;
      was_quoted = true;
    } else if (c == ',' && !quoted) {
      out->params.push_back(param);
      param.clear();
      was_quoted = false;
    } else if (!quoted && was_quoted) {
      // Text after a closing quote, as in "a"b, is refused.
      return false;
    } else {
      param += c;
    }
  }
  if (quoted) {
    return false;
  }
  // The last parameter has no comma behind it and is added here. A lone "=" therefore gives one
  // empty parameter, not none.
  out->params.push_back(param);
  return true;
}

std::string sim_modem_at_execute(const std::string &line) {
  sim_modem_at_handler handler;
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    // Recorded before the lookup, so the history also holds lines that no command takes.
    record(g_history, line);
    handler = find_locked(line);
  }
  if (!handler) {
    return kPlainError; /* no such command: a syntax error */
  }
  // Called without the lock, so a handler that touches shared state must take it itself, as those
  // made by command() do.
  std::string response = handler(line);
  /* Never an empty answer: a handler that gave none failed. */
  return response.empty() ? sim_modem_at_error() : response;
}

void sim_modem_at_notify(const std::string &text) {
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    record(g_notifications, text);
  }
  send_text(kAtNotification, text);
}

int sim_modem_at_cfun(void) {
  std::lock_guard<std::recursive_mutex> g(lock());
  return state().cfun;
}

void sim_modem_at_cfun_observe(std::function<void(int mode)> observer) {
  std::lock_guard<std::recursive_mutex> g(lock());
  cfun_observers().push_back(std::move(observer));
}

int sim_modem_at_registration(void) {
  std::lock_guard<std::recursive_mutex> g(lock());
  return state().stat;
}

void sim_modem_at_registration_set(int stat) {
  std::lock_guard<std::recursive_mutex> g(lock());
  // Takes the same path as a mode change, so a new status is also notified if the client asked for
  // it.
  stat_set_locked(stat);
}

void sim_modem_at_responses_hold(bool hold) {
  std::deque<std::string> held;
  {
    std::lock_guard<std::recursive_mutex> g(lock());
    g_hold = hold;
    if (!hold) {
      // Moved out under the lock and sent after its release, oldest first. Switching the hold on
      // leaves responses already held in place.
      held.swap(g_held);
    }
  }
  for (const auto &response : held) {
    send_text(kAtResponse, response);
  }
}

std::vector<std::string> sim_modem_at_history(void) {
  std::lock_guard<std::recursive_mutex> g(lock());
  // A copy, which later commands do not change.
  return {g_history.begin(), g_history.end()};
}

std::vector<std::string> sim_modem_at_notifications(void) {
  std::lock_guard<std::recursive_mutex> g(lock());
  return {g_notifications.begin(), g_notifications.end()};
}

void sim_modem_at_history_clear(void) {
  std::lock_guard<std::recursive_mutex> g(lock());
  g_history.clear();
  g_notifications.clear();
}
