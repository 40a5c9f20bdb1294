# The files that decide the content of the built interface: sources (tests excluded), static files, the page, the build
# configuration and the locked package set.
function(tessora_ui_inputs ui_dir out)
  file(GLOB_RECURSE sources LIST_DIRECTORIES false ${ui_dir}/src/* ${ui_dir}/public/*)
  list(FILTER sources EXCLUDE REGEX "\\.test\\.(ts|tsx)$")
  list(FILTER sources EXCLUDE REGEX "^${ui_dir}/src/test/")
  list(APPEND sources ${ui_dir}/index.html ${ui_dir}/vite.config.ts ${ui_dir}/tsconfig.json
       ${ui_dir}/package.json ${ui_dir}/package-lock.json)
  list(SORT sources)
  set(${out} ${sources} PARENT_SCOPE)
endfunction()
