# Writes OUT: a C++ table of the numbered SQL migrations in DIR
# (NNNN_name.sql), in order, each as a raw string literal.
file(GLOB files "${DIR}/*.sql")
list(SORT files)
set(text "// Generated from ${DIR} by cmake/embed_migrations.cmake.\n")
foreach(f ${files})
  get_filename_component(name "${f}" NAME_WE)
  string(SUBSTRING "${name}" 0 4 number)
  math(EXPR version "${number}")
  file(READ "${f}" sql)
  string(APPEND text "{${version}, \"${name}\", R\"vardell_sql(${sql})vardell_sql\"},\n")
endforeach()
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
