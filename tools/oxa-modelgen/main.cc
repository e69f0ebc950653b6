// oxa-modelgen: writes a model file from a JSON description (see description.h).
#include <fstream>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "tools/oxa-modelgen/description.h"

int main(int argc, char** argv) {
  CLI::App app{"Writes vision, LLM and legacy model files from a JSON description"};
  std::string description_path;
  std::string output_path;
  app.add_option("description", description_path, "JSON description of the model")->required();
  app.add_option("output", output_path, "model file to write")->required();
  // CLI11_PARSE returns from main by itself on bad arguments or a help request.
  CLI11_PARSE(app, argc, argv);

  std::ifstream in(description_path);
  if (!in) {
    std::cerr << "oxa-modelgen: cannot read " << description_path << "\n";
    return 1;
  }
  // With exceptions turned off, malformed JSON comes back as a discarded value instead of
  // throwing, which the next check catches.
  const nlohmann::json desc = nlohmann::json::parse(in, nullptr, false);
  if (desc.is_discarded()) {
    std::cerr << "oxa-modelgen: " << description_path << " is not JSON\n";
    return 1;
  }
  std::vector<uint8_t> bytes;
  std::string error;
  // Thanks to short-circuit evaluation, nothing is written unless the description yields bytes.
  // Either step that fails leaves its message in error.
  if (!vlt::zeu::tools::modelgen::model_from_description(desc, bytes, error) ||
      !vlt::zeu::tools::modelgen::write_file(output_path, bytes, error)) {
    std::cerr << "oxa-modelgen: " << error << "\n";
    return 1;
  }
  return 0;
}
