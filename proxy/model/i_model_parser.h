// Turns a model load request's payload into a model object. Parsers are made per request and hold
// no state besides their name: any thread may use one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "common/files/file_user.h"
#include "proxy/model/i_model.h"

namespace vlt::zeu::proxy::model {

// {model, true} on success, {empty, false} when the payload cannot be made into a model.
using ParseResult = std::pair<std::shared_ptr<IModel>, bool>;

// No bound on the size of a file a payload names.
inline constexpr uint64_t kAnyFileSize = UINT64_MAX;

class IModelParser {
 public:
  virtual ~IModelParser() = default;
  [[nodiscard]] virtual std::string get_instance_name() const = 0;
  // `payload` is the request payload: a vision-model blob, or an LLM model file's path text (the
  // LLM parsers append a terminating zero byte when it lacks one).
  [[nodiscard]] virtual ParseResult parse(std::shared_ptr<ByteBuffer> payload) = 0;
  // As parse, any file the payload names being opened with `user`'s rights (parsers that open no
  // file ignore it).
  [[nodiscard]] virtual ParseResult parse_for(std::shared_ptr<ByteBuffer> payload,
                                              const utils::FileUser& user) {
    (void)user;
    return parse(std::move(payload));
  }
};

}  // namespace vlt::zeu::proxy::model
