# VELMORA_SANITIZE=address builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# VELMORA_SANITIZE=thread with ThreadSanitizer. Applies to every target.
if(VELMORA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VELMORA_SANITIZE STREQUAL "thread")
  # GCC warns that Asio's atomic_thread_fence is not instrumented; the fences
  # sit beside mutex-protected code, so the warning must not fail the build.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  add_link_options(-fsanitize=thread)
elseif(NOT VELMORA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELMORA_SANITIZE must be empty, 'address' or 'thread'")
endif()
