#include "shell/store/store_operations.hpp"

#include <charconv>
#include <map>
#include <mutex>
#include <string>
#include <utility>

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

// A value whose JSON text comes in pieces ("shell.store.setPiece"), by file and key: the write's id, the
// index the next piece must carry and the text so far. A piece 0 starts the write anew; one out of order
// ends it. Bounded as one request is.
class PieceWrites {
 public:
  // Adds piece `index` of write `id` for (`file`, `key`); answers the whole text with the last piece,
  // nothing before it, or the failure text (the write is then dropped).
  std::expected<std::optional<std::string>, std::string> add(const std::string& file, const std::string& key,
                                                             const std::string& id, std::size_t index,
                                                             bool last, std::string_view piece) {
    std::lock_guard lock(mutex_);
    const std::string target = file + '\n' + key;
    if (index == 0) writes_.erase(target);
    auto it = writes_.find(target);
    if (index > 0 && (it == writes_.end() || it->second.id != id || it->second.next != index)) {
      if (it != writes_.end() && it->second.id == id) writes_.erase(it);
      return std::unexpected("store write " + id + ": piece " + std::to_string(index) + " out of order");
    }
    if (it == writes_.end()) it = writes_.emplace(target, Write{id, 0, {}}).first;
    if (it->second.text.size() + piece.size() > commands::kMaxRequestBytes) {
      writes_.erase(it);
      return std::unexpected("store write " + id + ": larger than " +
                             std::to_string(commands::kMaxRequestBytes) + " bytes");
    }
    it->second.text.append(piece);
    it->second.next = index + 1;
    if (!last) return std::optional<std::string>();
    std::string text = std::move(it->second.text);
    writes_.erase(it);
    return std::optional<std::string>(std::move(text));
  }

 private:
  struct Write {
    std::string id;
    std::size_t next = 0;
    std::string text;
  };
  std::mutex mutex_;
  std::map<std::string, Write> writes_;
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
  // store-write (the write's id), store-index (0, 1, ...), store-last ("1" on the last piece).
  table["shell.store.setPiece"] = [store,
                                   writes = std::make_shared<PieceWrites>()](const bridge::Request& request) {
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
    auto whole = writes->add(*file, *key, *id, index, *last == "1", request.body);
    if (!whole) return text_failure(whole.error());
    if (!whole->has_value()) return success_reply();
    auto value = json::parse(**whole);
    if (!value) return text_failure("store write " + *id + ": not a JSON value: " + value.error().text());
    return to_reply(answer(store->set(*file, *key, *value), "null"));
  };
  add(table, "shell.store.delete", store, [](const CommandRequest&, const ArgReader& args, KeyValueStore& s) {
    auto file = args.required<std::string>("file");
    if (!file) return file.error();
    auto key = args.required<std::string>("key");
    if (!key) return key.error();
    auto removed = s.remove(*file, *key);
    return answer(removed, removed && *removed ? "true" : "false");
  });
  add(table, "shell.store.clear", store, [](const CommandRequest&, const ArgReader& args, KeyValueStore& s) {
    auto file = args.required<std::string>("file");
    if (!file) return file.error();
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
