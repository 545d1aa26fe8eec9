# Warnings are fixed, not silenced: every target of ours gets them.
add_compile_options(-Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # Lock annotations are only worth having when breaking them breaks the build.
    add_compile_options(-Wthread-safety -Werror=thread-safety)
endif()
