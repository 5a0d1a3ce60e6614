# The protocol layer of quorvex: socket, connecting and login, queries and
# result sets. Included by quorvex/CMakeLists.txt.
target_sources(quorvex PRIVATE
  include/quorvex/connection.h
  include/quorvex/result_set.h
  include/quorvex/sql_error.h
  include/quorvex/statement.h
  include/quorvex/value.h
  src/connection/socket.cpp src/connection/socket.h
  src/connection/mod.cpp src/connection/mod.h src/connection/encode.cpp
  src/connection/user_posix.cpp src/connection/user_posix.h
  src/connection/sql.cpp src/connection/sql.h src/connection/query_text.cpp
  src/connection/odbc_time.cpp src/connection/odbc_time.h
  src/connection/rows.cpp
  src/connection/sql_error.cpp
  src/connection/value.cpp
  # statements, updates, transactions; globals and server code
  src/connection/update.cpp src/connection/statement.cpp src/connection/transaction.cpp
  src/connection/globals.cpp src/connection/classes.cpp)
