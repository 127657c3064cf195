// filled in with the skill document
