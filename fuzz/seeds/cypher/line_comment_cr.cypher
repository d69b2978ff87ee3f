MATCH (n) // ends at a carriage return RETURN "x" // and "not a literal"
RETURN n