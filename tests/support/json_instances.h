// The JSON library's reader and writer classes, and its value vectors, that test units use to
// read a report back or to write an expected value (`parse`, `dump`): declared here, in the
// tests' precompiled header, and compiled once, in json_instances.cpp, instead of again in every
// test unit. The program's own units are built without these declarations and instantiate
// what they use as before (they read and write JSON with base/json.h's reader and writer).
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

// The one list of them: TL_TEST_JSON_INSTANCES(extern) declares them, TL_TEST_JSON_INSTANCES()
// defines them.
#define TL_TEST_JSON_INSTANCES(KIND)                                                               \
  KIND template class std::vector<nlohmann::json>;                                                 \
  KIND template class std::vector<nlohmann::ordered_json>;                                         \
  KIND template class nlohmann::detail::serializer<nlohmann::json>;                                \
  KIND template class nlohmann::detail::serializer<nlohmann::ordered_json>;                        \
  KIND template class nlohmann::detail::lexer<nlohmann::json,                                      \
                                              nlohmann::detail::iterator_input_adapter<const char*>>; \
  KIND template class nlohmann::detail::lexer<nlohmann::ordered_json,                              \
                                              nlohmann::detail::iterator_input_adapter<const char*>>; \
  KIND template class nlohmann::detail::parser<nlohmann::json,                                     \
                                               nlohmann::detail::iterator_input_adapter<const char*>>; \
  KIND template class nlohmann::detail::parser<nlohmann::ordered_json,                             \
                                               nlohmann::detail::iterator_input_adapter<const char*>>; \
  KIND template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;                       \
  KIND template class nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>;               \
  KIND template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;              \
  KIND template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>;

TL_TEST_JSON_INSTANCES(extern)
