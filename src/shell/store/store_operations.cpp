#include "shell/store/store_operations.hpp"

#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/dispatcher.hpp"
#include "commands/frame.hpp"
#include "support/http.hpp"
#include "support/json_record.hpp"

namespace tessora::shell::store {

namespace {

using commands::ArgReader;
using commands::CommandReply;
using commands::CommandRequest;

bridge::Reply to_reply(CommandReply reply) {
  bridge::Reply out;
  out.status = reply.ok ? 200 : 400;
  out.body = std::move(reply.body);
  return out;
}

using Body = std::function<CommandReply(const CommandRequest&, const ArgReader&, KeyValueStore&)>;

void add(bridge::OperationTable& table, const std::string& name, const std::shared_ptr<KeyValueStore>& store,
         Body body) {
  table[name] = [name, store, body = std::move(body)](const bridge::Request& request) {
    const CommandRequest call = CommandRequest::json_text_call(name, request.body);
    return to_reply(body(call, ArgReader(call), *store));
  };
}

bridge::Reply success_reply() {
  return to_reply(CommandReply::value("null"));
}

template <typename T>
CommandReply answer(const std::expected<T, std::string>& result, std::string json_text) {
  if (!result) return CommandReply::text_error(result.error());
  return CommandReply::value(std::move(json_text));
}

// UTF-16 code units of the character whose UTF-8 form starts with `lead` (a stray byte counts as one).
std::size_t units_of(unsigned char lead) {
  return lead >= 0xF0 ? 2 : 1;
}
std::size_t bytes_of(unsigned char lead) {
  if (lead < 0xC0) return 1;
  return lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

constexpr std::size_t kNoOffset = std::string::npos;

// The byte offset of UTF-16 unit `unit` of `text`, scanning from byte `byte`, which is unit `at`; kNoOffset
// when `unit` lies inside a character or past the end.
std::size_t byte_at(std::string_view text, std::size_t byte, std::size_t at, std::size_t unit) {
  while (at < unit && byte < text.size()) {
    const auto lead = static_cast<unsigned char>(text[byte]);
    byte += bytes_of(lead);
    at += units_of(lead);
  }
  return at != unit || byte > text.size() ? kNoOffset : byte;
}

// The text of the last write in pieces of a file and key, which a later write's copies are taken from;
// offsets count UTF-16 code units, as the page's strings do. Marks: (unit, byte) at the first character
// boundary at or past every kMarkUnits units, so that an offset is found without a scan of the whole text.
struct Base {
  static constexpr std::size_t kMarkUnits = 4096;

  Base(std::string id_, std::string text_) : id(std::move(id_)), text(std::move(text_)) {
    marks.emplace_back(0, 0);
    std::size_t byte = 0;
    while (byte < text.size()) {
      const auto lead = static_cast<unsigned char>(text[byte]);
      byte += bytes_of(lead);
      units += units_of(lead);
      if (units >= marks.size() * kMarkUnits) marks.emplace_back(units, std::min(byte, text.size()));
    }
  }

  // The byte offset of unit `unit`; kNoOffset inside a character or past the end.
  std::size_t byte_of(std::size_t unit) const {
    if (unit > units) return kNoOffset;
    std::size_t k = std::min(unit / kMarkUnits, marks.size() - 1);
    if (marks[k].first > unit) k -= 1;
    return byte_at(text, marks[k].second, marks[k].first, unit);
  }

  std::string id;
  std::string text;
  std::size_t units = 0;
  std::vector<std::pair<std::size_t, std::size_t>> marks;
};

// A value whose JSON text comes in pieces ("shell.store.setPiece"), by file and key: the write's id, the
// index the next piece must carry and the text so far. A piece 0 starts the write anew; one out of order
// ends it. A write may name as its base the last write in pieces of that file and key, and its pieces put
// copies of ranges of that text among their own. Bounded as one request is.
class PieceWrites {
 public:
  // Adds piece `index` of write `id` for (`file`, `key`): its body with the copies of `copies`
  // ("at:from-to,...": the base's units [from, to) put before unit `at` of the body) put in; answers the
  // whole text with the last piece, nothing before it, or the failure text (the write is then dropped).
  std::expected<std::optional<std::string>, std::string> add(const std::string& file, const std::string& key,
                                                             const std::string& id, std::size_t index,
                                                             bool last, const std::string* base_id,
                                                             const std::string* copies,
                                                             std::string_view piece) {
    std::lock_guard lock(mutex_);
    const std::string target = file + '\n' + key;
    if (index == 0) writes_.erase(target);
    auto it = writes_.find(target);
    if (index > 0 && (it == writes_.end() || it->second.id != id || it->second.next != index)) {
      if (it != writes_.end() && it->second.id == id) writes_.erase(it);
      return std::unexpected("store write " + id + ": piece " + std::to_string(index) + " out of order");
    }
    auto fail = [&](std::string why) {
      writes_.erase(target);
      return std::unexpected("store write " + id + ": " + why);
    };
    if (it == writes_.end()) {
      std::shared_ptr<const Base> base;
      if (base_id != nullptr) {
        const auto held = bases_.find(target);
        if (held == bases_.end() || held->second->id != *base_id)
          return fail("base " + *base_id + " not held");
        base = held->second;
      }
      it = writes_.emplace(target, Write{id, 0, {}, std::move(base)}).first;
    } else if (base_id != nullptr) {
      return fail("a base on piece " + std::to_string(index));
    }
    Write& write = it->second;
    auto append = [&](std::string_view part) {
      if (write.text.size() + part.size() > commands::kMaxRequestBytes) return false;
      write.text.append(part);
      return true;
    };
    const std::string too_large = "larger than " + std::to_string(commands::kMaxRequestBytes) + " bytes";
    std::size_t byte = 0;
    std::size_t unit = 0;
    for (std::string_view items = copies == nullptr ? std::string_view() : std::string_view(*copies);
         !items.empty();) {
      const std::size_t comma = items.find(',');
      const std::string_view item = items.substr(0, comma);
      items = comma == std::string_view::npos ? std::string_view() : items.substr(comma + 1);
      std::size_t at = 0;
      std::size_t from = 0;
      std::size_t to = 0;
      if (!parse_copy(item, at, from, to)) return fail("malformed copy `" + std::string(item) + "`");
      if (!write.base) return fail("a copy without a base");
      const std::size_t put = at >= unit ? byte_at(piece, byte, unit, at) : kNoOffset;
      const std::size_t begin = write.base->byte_of(from);
      const std::size_t end = from <= to ? write.base->byte_of(to) : kNoOffset;
      if (put == kNoOffset || begin == kNoOffset || end == kNoOffset) {
        return fail("copy `" + std::string(item) + "` out of range");
      }
      if (!append(piece.substr(byte, put - byte)) ||
          !append(std::string_view(write.base->text).substr(begin, end - begin))) {
        return fail(too_large);
      }
      byte = put;
      unit = at;
    }
    if (!append(piece.substr(byte))) return fail(too_large);
    write.next = index + 1;
    if (!last) return std::optional<std::string>();
    std::string text = std::move(write.text);
    writes_.erase(it);
    return std::optional<std::string>(std::move(text));
  }

  // `text`, stored by write `id` of (`file`, `key`), is the base of that file and key's next write.
  void keep(const std::string& file, const std::string& key, const std::string& id, std::string text) {
    auto base = std::make_shared<const Base>(id, std::move(text));
    std::lock_guard lock(mutex_);
    bases_[file + '\n' + key] = std::move(base);
  }

  // The bases of `file` (every key when `key` is null) are dropped.
  void forget(const std::string& file, const std::string* key) {
    std::lock_guard lock(mutex_);
    if (key != nullptr) {
      bases_.erase(file + '\n' + *key);
      return;
    }
    const std::string prefix = file + '\n';
    for (auto it = bases_.lower_bound(prefix); it != bases_.end() && it->first.starts_with(prefix);) {
      it = bases_.erase(it);
    }
  }

 private:
  // "at:from-to", three decimal numbers.
  static bool parse_copy(std::string_view item, std::size_t& at, std::size_t& from, std::size_t& to) {
    const char* p = item.data();
    const char* end = item.data() + item.size();
    auto number = [&](std::size_t& out, char until) {
      const auto [q, fault] = std::from_chars(p, end, out);
      if (fault != std::errc() || q == p) return false;
      p = q;
      if (until == '\0') return p == end;
      if (p == end || *p != until) return false;
      ++p;
      return true;
    };
    return number(at, ':') && number(from, '-') && number(to, '\0');
  }

  struct Write {
    std::string id;
    std::size_t next = 0;
    std::string text;
    std::shared_ptr<const Base> base;
  };
  std::mutex mutex_;
  std::map<std::string, Write> writes_;
  std::map<std::string, std::shared_ptr<const Base>> bases_;
};

// The percent-decoded header `name` of a raw call; the failure text when it is missing or malformed.
std::expected<std::string, std::string> text_header(const bridge::Request& request, const std::string& name) {
  const auto it = request.headers.find(name);
  if (it == request.headers.end()) {
    return std::unexpected(
        commands::invalid_args_text(name, "shell.store.setPiece", "missing header `" + name + "`"));
  }
  auto decoded = support::http::percent_decode(it->second);
  if (!decoded) {
    return std::unexpected(
        commands::invalid_args_text(name, "shell.store.setPiece", "invalid percent-encoding"));
  }
  return *std::move(decoded);
}

bridge::Reply text_failure(std::string text) {
  return to_reply(CommandReply::text_error(std::move(text)));
}

}  // namespace

void add_store_operations(bridge::OperationTable& table, std::shared_ptr<KeyValueStore> store) {
  const auto writes = std::make_shared<PieceWrites>();
  add(table, "shell.store.load", store, [](const CommandRequest&, const ArgReader& args, KeyValueStore& s) {
    auto file = args.required<std::string>("file");
    if (!file) return file.error();
    return answer(s.load(*file), "null");
  });
  add(table, "shell.store.get", store, [](const CommandRequest&, const ArgReader& args, KeyValueStore& s) {
    auto file = args.required<std::string>("file");
    if (!file) return file.error();
    auto key = args.required<std::string>("key");
    if (!key) return key.error();
    auto value = s.get(*file, *key);
    if (!value) return CommandReply::text_error(value.error());
    return CommandReply::value(value->has_value() ? (*value)->dump() : "null");
  });
  add(table, "shell.store.set", store,
      [](const CommandRequest& call, const ArgReader& args, KeyValueStore& s) {
        auto file = args.required<std::string>("file");
        if (!file) return file.error();
        auto key = args.required<std::string>("key");
        if (!key) return key.error();
        const json::Value* value = call.args ? call.args->find("value") : nullptr;
        if (value == nullptr) {
          return CommandReply::text_error(
              commands::invalid_args_text("value", call.name, "missing field `value`"));
        }
        return answer(s.set(*file, *key, *value), "null");
      });
  // Raw body: a piece of the value's JSON text. Headers (percent-encoded): store-file, store-key,
  // store-write (the write's id), store-index (0, 1, ...), store-last ("1" on the last piece); store-base
  // (piece 0 only: the id of the write the copies are taken from) and store-copies ("at:from-to,...").
  table["shell.store.setPiece"] = [store, writes](const bridge::Request& request) {
    auto file = text_header(request, "store-file");
    if (!file) return text_failure(file.error());
    if (auto named = check_file_name(*file); !named) return text_failure(named.error());
    auto key = text_header(request, "store-key");
    if (!key) return text_failure(key.error());
    auto id = text_header(request, "store-write");
    if (!id) return text_failure(id.error());
    auto index_text = text_header(request, "store-index");
    if (!index_text) return text_failure(index_text.error());
    std::size_t index = 0;
    const auto [end, fault] =
        std::from_chars(index_text->data(), index_text->data() + index_text->size(), index);
    if (fault != std::errc() || end != index_text->data() + index_text->size()) {
      return text_failure(
          commands::invalid_args_text("store-index", "shell.store.setPiece", "expected a number"));
    }
    auto last = text_header(request, "store-last");
    if (!last) return text_failure(last.error());
    std::optional<std::string> base;
    std::optional<std::string> copies;
    if (request.headers.contains("store-base")) {
      auto named = text_header(request, "store-base");
      if (!named) return text_failure(named.error());
      base = *std::move(named);
    }
    if (request.headers.contains("store-copies")) {
      auto listed = text_header(request, "store-copies");
      if (!listed) return text_failure(listed.error());
      copies = *std::move(listed);
    }
    auto whole = writes->add(*file, *key, *id, index, *last == "1", base ? &*base : nullptr,
                             copies ? &*copies : nullptr, request.body);
    if (!whole) return text_failure(whole.error());
    if (!whole->has_value()) return success_reply();
    auto value = json::parse(**whole);
    if (!value) return text_failure("store write " + *id + ": not a JSON value: " + value.error().text());
    auto stored = store->set(*file, *key, *value);
    if (stored) writes->keep(*file, *key, *id, **std::move(whole));
    return to_reply(answer(stored, "null"));
  };
  add(table, "shell.store.delete", store,
      [writes](const CommandRequest&, const ArgReader& args, KeyValueStore& s) {
        auto file = args.required<std::string>("file");
        if (!file) return file.error();
        auto key = args.required<std::string>("key");
        if (!key) return key.error();
        writes->forget(*file, &*key);
        auto removed = s.remove(*file, *key);
        return answer(removed, removed && *removed ? "true" : "false");
      });
  add(table, "shell.store.clear", store,
      [writes](const CommandRequest&, const ArgReader& args, KeyValueStore& s) {
        auto file = args.required<std::string>("file");
        if (!file) return file.error();
        writes->forget(*file, nullptr);
        return answer(s.clear(*file), "null");
      });
  add(table, "shell.store.keys", store, [](const CommandRequest&, const ArgReader& args, KeyValueStore& s) {
    auto file = args.required<std::string>("file");
    if (!file) return file.error();
    auto keys = s.keys(*file);
    if (!keys) return CommandReply::text_error(keys.error());
    json::Writer w;
    w.begin_array();
    for (const std::string& key : *keys) w.string(key);
    w.end_array();
    return CommandReply::value(w.take());
  });
}

}  // namespace tessora::shell::store
