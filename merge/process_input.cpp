#include "merge/process_input.hpp"

#include "environment/file_naming.hpp"
#include "environment/messages.hpp"

std::unique_ptr<ProcessInput> create_process_input(const std::string& prefix, unsigned process) {
    auto input = std::make_unique<ProcessInput>();

    std::string definitions_name = process_file_name(kDefinitionsFile, prefix, process);
    input->own_definitions_reader = open_reader(definitions_name);
    if (!input->own_definitions_reader) {
        warning_message("Cannot open %s file \"%s\"", file_type_name(definitions_name), definitions_name.c_str());
    }

    std::string events_name = process_file_name(kEventTraceFile, prefix, process);
    input->event_reader = open_reader(events_name);
    if (!input->event_reader) {
        error_exit("Cannot open %s file \"%s\"", file_type_name(events_name), events_name.c_str());
    }

    input->definitions_reader =
        input->own_definitions_reader ? input->own_definitions_reader.get() : input->event_reader.get();
    input->offset0 = input->offset1 = input->ltime0 = 0.0;
    input->ltime1 = 1.0;
    input->own_location_id = -1;
    input->string_map.set(0xFFFFFFFFu, 0xFFFFFFFFu);
    input->file_map.set(0xFFFFFFFFu, 0xFFFFFFFFu);
    return input;
}

void destroy_process_input(std::unique_ptr<ProcessInput> input) {
    if (!input) return;
    if (input->own_definitions_reader) close_reader(std::move(input->own_definitions_reader));
    close_reader(std::move(input->event_reader));
    input->definitions_reader = nullptr;
    // The tables (held records included) go with the object.
}
