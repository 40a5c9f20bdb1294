#include "shell/store/store_operations.hpp"

#include <string>
#include <utility>

#include "commands/frame.hpp"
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

template <typename T>
CommandReply answer(const std::expected<T, std::string>& result, std::string json_text) {
  if (!result) return CommandReply::text_error(result.error());
  return CommandReply::value(std::move(json_text));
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
