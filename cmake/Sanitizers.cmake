# PAVO_SANITIZE applies to every target in the tree, third-party code excluded.
if(PAVO_SANITIZE)
    list(JOIN PAVO_SANITIZE "," _pavo_san)
    add_compile_options(-fsanitize=${_pavo_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${_pavo_san})
endif()
