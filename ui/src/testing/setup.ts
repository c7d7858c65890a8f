// Runs before every test file.
import { guardConsole } from "./console";

guardConsole();
