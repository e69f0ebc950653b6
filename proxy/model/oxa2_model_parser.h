// The vision-model parser: reads a model blob (the request payload, straight from a client's
// connection) through the schema's verifier and accessors into a Model. No state: any thread.
#pragma once

#include <memory>
#include <string>

#include "common/logging/logger_facade.h"
#include "proxy/model/i_model_parser.h"

namespace vlt::zeu::proxy::model {

class Oxa2ModelParser final : public IModelParser {
 public:
  // Lines go to `log`, by default the logger "Oxa2ModelParser".
  explicit Oxa2ModelParser(logger::LoggerPtr log = nullptr);

  [[nodiscard]] std::string get_instance_name() const override { return "Oxa2ModelParser"; }
  // {Model, true}; {empty, false} for an empty payload or a malformed blob: one the schema's
  // verifier refuses; without the version table, the io table or any of the six sections; with a
  // command stream shorter than its header or whose `size` puts the last-command bytes (up to
  // the word after the stream) outside the section; with a negative tensor size or offset, input
  // or output count or scratch size.
  [[nodiscard]] ParseResult parse(std::shared_ptr<ByteBuffer> payload) override;

 private:
  logger::LoggerPtr log_;
};

}  // namespace vlt::zeu::proxy::model
