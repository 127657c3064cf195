// filled in with the safe writer
