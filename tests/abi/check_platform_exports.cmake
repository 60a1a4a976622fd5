# Fails unless the platform library's dynamic symbol table defines exactly the calls and
# classes the library, the wizard and a backend plug-in use (by name; overloads count once),
# and nothing of the simulator or the Linux backend.
execute_process(COMMAND nm -DC --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${listing}")
set(names "")
set(foreign "")
foreach(line ${lines})
    string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" symbol "${line}")
    if(symbol MATCHES "pavo::sim|linuxusb|Sim[A-Z]|pavo_sim")
        list(APPEND foreign "${symbol}")
    endif()
    # The name without its parameter list.
    string(REGEX REPLACE "\\(.*$" "" name "${symbol}")
    list(APPEND names "${name}")
endforeach()
if(foreign)
    string(REPLACE ";" "\n  " foreign "${foreign}")
    message(FATAL_ERROR "the platform library exports simulator or backend symbols:\n  ${foreign}")
endif()
list(REMOVE_DUPLICATES names)
list(SORT names)
set(expected
    # The Windows face (windows_face.h).
    "pavo::platform::NoticeFanOut::NoticeFanOut"
    "pavo::platform::NoticeFanOut::add"
    "pavo::platform::NoticeFanOut::deliver"
    "pavo::platform::NoticeFanOut::size"
    "pavo::platform::NoticeFanOut::~NoticeFanOut"
    "pavo::platform::adapter_instance_from_driver_key"
    "pavo::platform::com_friendly_name[abi:cxx11]"
    "pavo::platform::com_port_from_friendly_name"
    "pavo::platform::device_notice"
    "pavo::platform::device_path_instance"
    "pavo::platform::driver_instance[abi:cxx11]"
    "pavo::platform::driver_key[abi:cxx11]"
    "pavo::platform::find_text"
    "pavo::platform::is_maker_hardware_id"
    "pavo::platform::is_network_adapter_driver_key"
    "pavo::platform::lookup_key[abi:cxx11]"
    "pavo::platform::made_up_interface_id[abi:cxx11]"
    "pavo::platform::maker_vendor_in_path"
    "pavo::platform::network_adapter_key[abi:cxx11]"
    "pavo::platform::product_from_hardware_id"
    "pavo::platform::serial_from_device_path[abi:cxx11]"
    "pavo::platform::starts_with_text"
    "pavo::platform::stored_class[abi:cxx11]"
    "pavo::platform::tcpip_interface_key[abi:cxx11]"
    "pavo::platform::usb_device_path[abi:cxx11]"
    "pavo::platform::usb_hardware_ids[abi:cxx11]"
    "pavo::platform::Backend::create_new_file"
    "pavo::platform::Backend::sync_file"
    "pavo::platform::BackendUse::BackendUse"
    "pavo::platform::BackendUse::~BackendUse"
    "pavo::platform::FileView::FileView"
    "pavo::platform::FileView::operator="
    "pavo::platform::FileView::~FileView"
    "pavo::platform::backend"
    "pavo::platform::close_handle"
    "pavo::platform::create_event"
    "pavo::platform::create_new_file"
    "pavo::platform::ctapi"
    "pavo::platform::ctapi_library_name"
    "pavo::platform::device_io_control"
    "pavo::platform::event_is_set"
    "pavo::platform::get_class_devices"
    "pavo::platform::get_file_size"
    "pavo::platform::insert_handle"
    "pavo::platform::last_error"
    "pavo::platform::lookup_handle"
    "pavo::platform::map_file_read_only"
    "pavo::platform::open_file_for_reading"
    "pavo::platform::read_file_at"
    "pavo::platform::open_device"
    "pavo::platform::open_handle_count"
    "pavo::platform::pin_module"
    "pavo::platform::prefer_precise_waits"
    "pavo::platform::read_device_property"
    "pavo::platform::read_registry_value"
    "pavo::platform::register_backend"
    "pavo::platform::register_device_notifications"
    "pavo::platform::registry_open_key"
    "pavo::platform::registry_query_value"
    "pavo::platform::release_module"
    "pavo::platform::release_module_at_thread_exit"
    "pavo::platform::reset_event"
    "pavo::platform::seek_file"
    "pavo::platform::set_backend"
    "pavo::platform::set_event"
    "pavo::platform::set_last_error"
    "pavo::platform::sleep_ms"
    "pavo::platform::sync_file"
    "pavo::platform::system_default_language"
    "pavo::platform::trace_bytes"
    "pavo::platform::trace_line"
    "pavo::platform::trace_on"
    "pavo::platform::wait_for"
    "pavo::platform::wait_for_multiple"
    "pavo::platform::winusb_control_transfer"
    "pavo::platform::winusb_get_descriptor"
    "pavo::platform::winusb_initialize"
    "pavo::platform::winusb_reset_device"
    "pavo::platform::write_file"
    "typeinfo for pavo::platform::Backend"
    "typeinfo for pavo::platform::HandleObject"
    "typeinfo name for pavo::platform::Backend"
    "typeinfo name for pavo::platform::HandleObject"
    "vtable for pavo::platform::Backend"
    "vtable for pavo::platform::HandleObject")
list(SORT expected)
if(NOT names STREQUAL expected)
    set(extra ${names})
    list(REMOVE_ITEM extra ${expected})
    set(missing ${expected})
    list(REMOVE_ITEM missing ${names})
    message(FATAL_ERROR "exported but not expected: ${extra}\nexpected but not exported: ${missing}")
endif()
list(LENGTH names count)
message(STATUS "${count} exports, as expected")
