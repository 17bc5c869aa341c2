# The fuzz targets and the module libraries each one exercises. Read by the fuzz build
# (libFuzzer, clang) and by the replay tests of the normal build (tests/CMakeLists.txt).
set(VELMDOC_FUZZ_TARGETS
  bridge_envelope external_json http_head job_json multipart_upload rfc3339 toml_config url
  zip_unpack)
set(velmdoc_fuzz_libs_bridge_envelope velmdoc_bridge)
set(velmdoc_fuzz_libs_external_json velmdoc_core)
set(velmdoc_fuzz_libs_http_head velmdoc_net)
set(velmdoc_fuzz_libs_job_json velmdoc_pdftranslator)
set(velmdoc_fuzz_libs_multipart_upload velmdoc_pdftranslator_httpserver velmdoc_net)
set(velmdoc_fuzz_libs_rfc3339 velmdoc_core)
set(velmdoc_fuzz_libs_toml_config velmdoc_config)
set(velmdoc_fuzz_libs_url velmdoc_net velmdoc_config)
set(velmdoc_fuzz_libs_zip_unpack velmdoc_pdftranslator)
