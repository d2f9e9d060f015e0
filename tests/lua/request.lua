-- A request handler as a server script writes one: reads the request, asks the host for a
-- greeting, fills the response, and decorates its errors in OnError.
function OnError(msg)
  return "E:" .. tostring(msg)
end

function HandleRequest(user, request, response)
  local name = user:getdata("name")
  local op = request:getdata("op")
  if op == "greet" then
    response:setdata("text", greeting(name))
    response:setdata("count", request:getdata("count") + 1)
  elseif op == "fail" then
    error("refused " .. name)
  end
end

function Echo(user, text)
  return text .. "/" .. user:getdata("name"), #text
end

function Touch(user)
  user:setdata("touched", "yes")
end

function Refuse(user, text)
  error("refused " .. user:getdata("name") .. " " .. text)
end
