# The model functions' pieces: model files read whole and the public model record. The sources
# join the client library's own list; client_model_api_test holds their tests and those of the
# zq_ model functions, against the fake service of testing/.
list(APPEND OXA_CLIENT_LIB_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/model_file.cc
  ${CMAKE_CURRENT_LIST_DIR}/model_record.cc)

oxa_add_tests(client_model_api_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/model_record_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/../zq_model_api_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/../inference/inference_test_support.cc
  DEPS oxa::client_lib oxa::client_log oxa::fake_proxy_server oxa::stderr_capture oxa::modelgen
  LABELS unit concurrency)
