# Warnings are errors for our own code; the sanitizer build instruments everything we compile.
add_compile_options(-Wall -Wextra -Werror -Wno-unused-parameter)
if(KV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
